// The control's signer and signing methods over a document window of the test's own: signers
// from PKCS#12 files and the page, hash signing checked by openssl, signatures written into the
// document (pdfsig, qpdf, openssl), the file replaced and the window reloaded after every
// signing, removal back to the original bytes, and the viewer's own removal under the policy.
#include "pdf/control/SigningMethods.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/control/PluginEvents.h"
#include "pdf/engine/SigPos.h"
#include "pdf/signing/CertUtils.h"
#include "pdf/signing/PKCS7Signer.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SignPdf.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/ReaderSigning.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/ui/Automation.h"
#include "sdk/access/CertificateQuery.h"
#include "tests/pdf/control/ControlScript.h"
#include "tests/pdf/signing/RenderedPages.h"
#include "tests/pdf/signing/SignFixtures.h"
#include "tests/pdf/signing/SigningWindow.h"
#include "tests/sdk/codec/SM2FileCertFixture.h"
#include "tests/support/GdiPlusFixture.h"
#include "tests/support/LoopbackTsa.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SealRecords.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TraceCapture.h"

#include <filesystem>
#include <functional>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sign_test {
namespace {

std::u16string Take(BSTR b)
{
    std::u16string s = b != nullptr ? std::u16string(b) : std::u16string();
    SysFreeString(b);
    return s;
}

std::u16string Base64Of(const std::string& path)
{
    return Utf8ToUtf16String(RunCommandLine("base64 -w0 " + Quote(path)).out);
}

// The window's document opened again from its file, as the viewer's reload does.
int g_reloads = 0;
void ReopenDocument(WindowInfo* win, bool)
{
    ++g_reloads;
    delete win->dm;
    win->dm = nullptr;
    if (auto* engine = PdfEngine::CreateFromFile(win->loadedFilePath, nullptr))
        win->dm = new DisplayModel(engine, kEngineTypePdf, nullptr);
}

class SigningMethodsTest : public GdiPlusFixture {
protected:
    void SetUp() override
    {
        GdiPlusFixture::SetUp();
        ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
        m_savedReload = gReloadDocument;
        gReloadDocument = ReopenDocument;
        g_reloads = 0;
        m_savedTable = g_PluginCallbackTable;
        SetupSigningCallbacks(&g_PluginCallbackTable);
        m_c.signer = &m_signer;
        m_c.positions = &m_positions;
    }
    void TearDown() override
    {
        gReloadDocument = m_savedReload;
        g_PluginCallbackTable = m_savedTable;
        delete m_signer;
        for (SigPos* pos : m_positions)
            FreeSigPos(nullptr, pos);
        delete m_win;
        GdiPlusFixture::TearDown();
    }
    void Open(const std::string& path)
    {
        m_path = path;
        delete m_win;
        m_win = new WindowInfo(nullptr);
        m_win->loadedFilePath = str::ToWide(path.c_str(), CP_UTF8);
        ReopenDocument(m_win, false);
        g_reloads = 0;
        m_c.win = m_win;
    }
    ErrorCode UseRsaKey() { return SetSignCert(&m_c, Base64Of(RsaPfx()).c_str(), u"pw"); }
    void QueueAt(int page, float x, float y)
    {
        auto* pos = static_cast<SigPos*>(calloc(1, sizeof(SigPos)));
        pos->pageNo = page;
        pos->x = x;
        pos->y = y;
        m_positions.Append(pos);
    }
    ino_t Inode() const
    {
        struct stat st {};
        stat(m_path.c_str(), &st);
        return st.st_ino;
    }
    // The newest signature as the canvas hands it over: verified, as a click on it does.
    PdfSignature* VerifiedLastSignature() const
    {
        auto* engine = static_cast<PdfEngineImpl*>(m_win->dm->Engine());
        PdfSignature* sig = engine->GetSignedSignatures()->Last();
        int id = 0;
        delete engine->VerifyAndBuildSigNode(sig, &id);
        return sig;
    }
    std::vector<std::string> Folder() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_dir.Path()))
            names.push_back(e.path().filename().string());
        return names;
    }

    TempDir m_dir;
    std::string m_path;
    WindowInfo* m_win = nullptr;
    PKCS7Signer* m_signer = nullptr;
    Vec<SigPos*> m_positions;
    ControlSigning m_c;
    void (*m_savedReload)(WindowInfo*, bool) = nullptr;
    PluginCallbackTable m_savedTable{};
};

TEST_F(SigningMethodsTest, SignersComeFromKeyFilesOrThePage)
{
    BSTR info = nullptr;
    ASSERT_EQ(VELM_OK, UseRsaKey());
    ASSERT_NE(nullptr, m_signer);
    EXPECT_EQ(VELM_OK, GetSignCertInfo(&m_c, u"CertAlgorithm", &info));
    EXPECT_EQ(u"RSA", Take(info));
    // A wrong password leaves no signer, also none of those before.
    EXPECT_NE(VELM_OK, SetSignCert(&m_c, Base64Of(RsaPfx()).c_str(), u"wrong"));
    EXPECT_EQ(nullptr, m_signer);
    ASSERT_EQ(VELM_OK, SetSignCert(&m_c, Base64Of(Sm2Pfx()).c_str(), u"pw"));
    EXPECT_EQ(VELM_OK, GetSignCertInfo(&m_c, u"CertAlgorithm", &info));
    EXPECT_EQ(u"SM2", Take(info));
    EXPECT_EQ(E_INVALIDARG, GetSignCertInfo(&m_c, u"", &info));

    EXPECT_EQ(VELM_OK, SetUseExternalSigner(&m_c, u"rsa", nullptr, u"user"));
    EXPECT_NE(nullptr, m_signer);
    EXPECT_EQ(CONTROL_E_NO_SIGNER, GetSignCertInfo(&m_c, u"SubjectCN", &info));
    EXPECT_EQ(CONTROL_E_NO_SIGNER,
              SignHashPKCS7(&m_c, u"RSA", u"SHA1", u"AAAAAAAAAAAAAAAAAAAAAAAAAAA=", 0, &info));
    EXPECT_EQ(E_INVALIDARG, SetUseExternalSigner(&m_c, u"ECDSA", nullptr, nullptr));
    EXPECT_EQ(nullptr, m_signer);
}

// Without a key the seal methods fail with the module search's code; the control's signer stays,
// and a key-seal signing still consumes the queued positions and reloads.
TEST_F(SigningMethodsTest, KeySealsWithoutAKeyLeaveTheSigner)
{
    Open(MakeClassic(m_dir.Path()));
    ASSERT_EQ(VELM_OK, UseRsaKey());
    PKCS7Signer* before = m_signer;
    m_c.p11Module = u"no-such-module.so";
    BSTR image = nullptr;
    const ErrorCode noKey = ReadKeyImage(&m_c, nullptr, &image);
    EXPECT_NE(VELM_OK, noKey);
    EXPECT_EQ(nullptr, image);
    EXPECT_EQ(before, m_signer);
    QueueAt(1, 100, 100);
    EXPECT_EQ(noKey, SignFile_KeyImage(&m_c, 1, 200, 200, nullptr));
    EXPECT_TRUE(m_positions.IsEmpty());
    EXPECT_EQ(1, g_reloads);
    EXPECT_EQ(before, m_signer);
}

// The PKCS#7 over a hash the page computed: detached, its content is the data the hash was
// taken of; attached, the hash itself.
TEST_F(SigningMethodsTest, HashSignaturesPassOpenssl)
{
    ASSERT_EQ(VELM_OK, UseRsaKey());
    const std::string data = m_dir.Path() + "/data";
    WriteFile(data, "the page's data");
    const std::u16string hash = Utf8ToUtf16String(
        RunCommandLine("openssl dgst -sha1 -binary " + Quote(data) + " | base64 -w0").out);
    for (bool attached : {false, true}) {
        SCOPED_TRACE(attached);
        BSTR p7 = nullptr;
        ASSERT_EQ(VELM_OK, SignHashPKCS7(&m_c, u"RSA", u"sha1", hash.c_str(), attached, &p7));
        const std::string b64 = m_dir.Path() + "/p7.b64";
        WriteFile(b64, Utf16ToUtf8String(Take(p7)));
        EXPECT_EQ(0,
                  Shell("openssl base64 -d -A -in " + Quote(b64) + " -out " + Quote(b64 + ".der")));
        const std::string content = attached ? "" : " -binary -content " + Quote(data);
        CommandRun verify = RunCommandLine("openssl cms -verify -noverify -inform DER -in " +
                                           Quote(b64 + ".der") + content + " -out /dev/null 2>&1");
        EXPECT_EQ(0, verify.status) << verify.out;
    }
    BSTR p7 = nullptr;
    EXPECT_EQ(E_INVALIDARG, SignHashPKCS7(&m_c, u"SM2", u"SHA256", hash.c_str(), 0, &p7));
    EXPECT_EQ(E_INVALIDARG, SignHashPKCS7(&m_c, u"RSA", u"SM3", hash.c_str(), 0, &p7));
}

// Each signing replaces the file (another inode, nothing left beside it), is reloaded, leaves
// no position queued, and passes pdfsig, qpdf and openssl; removing every signature gives back
// the original bytes.
TEST_F(SigningMethodsTest, SignaturesReplaceTheFileAndRemovalGivesItBack)
{
    Open(MakeClassic(m_dir.Path()));
    const std::string original = ReadFile(m_path);
    EXPECT_EQ(CONTROL_E_NO_SIGNER, SignFile_Invisible(&m_c));
    EXPECT_EQ(1, g_reloads);
    ASSERT_EQ(VELM_OK, UseRsaKey());
    const std::string unsigned0 = m_dir.Path() + "/unsigned.pdf";
    WriteFile(unsigned0, original);
    ino_t before = Inode();
    ASSERT_EQ(VELM_OK, SignFile_Invisible(&m_c));
    EXPECT_NE(before, Inode());
    CheckSigned(unsigned0, m_path, Kind::Rsa);
    EXPECT_EQ(2, g_reloads);

    // Corners in any order; a point half a point outside the page is refused.
    std::string previous = m_dir.Path() + "/previous.pdf";
    WriteFile(previous, ReadFile(m_path));
    EXPECT_EQ(E_INVALIDARG, SignFile_Text(&m_c, 1, 100, 100, 612.5f, 200, u"A", nullptr));
    EXPECT_EQ(ReadFile(previous), ReadFile(m_path));
    ASSERT_EQ(VELM_OK, SignFile_Text(&m_c, 1, 300, 200, 100, 100, u"Signed", u"here"));
    CheckSigned(previous, m_path, Kind::Rsa);

    // Two positions queued on page 1: both signed there, the place given is not used.
    WriteFile(previous, ReadFile(m_path));
    QueueAt(1, 100, 500);
    QueueAt(1, 400, 500);
    const std::u16string seal = Base64Of(MakeSeal(m_dir.Path()));
    std::filesystem::remove(m_dir.Path() + "/seal.png");
    ASSERT_EQ(VELM_OK, SignFile_Image(&m_c, 2, 100, 100, seal.c_str()));
    EXPECT_TRUE(m_positions.IsEmpty());
    CheckSigned(previous, m_path, Kind::Rsa);
    for (const std::string& name : Folder())
        EXPECT_FALSE(std::regex_search(name, std::regex(R"(\.pdf\.part\d)"))) << name;

    // Cross-page seals: bad ranges and types fail; the document is reloaded all the same.
    const int reloads = g_reloads;
    EXPECT_EQ(E_INVALIDARG,
              SignCrossPageSeal(&m_c, 1, seal.c_str(), 5, 3, 0, 0, 0, FALSE, nullptr));
    EXPECT_EQ(E_INVALIDARG,
              SignCrossPageSeal(&m_c, 1, seal.c_str(), 0, 0, 1.0f, 0, 0, FALSE, nullptr));
    EXPECT_EQ(E_INVALIDARG,
              SignCrossPageSeal(&m_c, 5, seal.c_str(), 0, 0, 0, 0, 0, FALSE, nullptr));
    EXPECT_EQ(reloads + 3, g_reloads);

    before = Inode();
    ASSERT_EQ(VELM_OK, RemoveLastSignature(&m_c));
    EXPECT_NE(before, Inode());
    EXPECT_EQ(ReadFile(previous), ReadFile(m_path));
    ASSERT_EQ(VELM_OK, RemoveAllSignatures(&m_c));
    const std::string upToEof = original.substr(0, original.rfind("%%EOF") + 5);
    WriteFile(unsigned0, upToEof);
    EXPECT_EQ(0, Shell("cmp " + Quote(unsigned0) + " " + Quote(m_path)));
    // Nothing left to remove: the bytes stay.
    EXPECT_NE(VELM_OK, RemoveAllSignatures(&m_c));
    EXPECT_EQ(upToEof, ReadFile(m_path));
}

// The page's side of external signing: the PKCS#7 made over the hash it is given by a signer of
// its own (a local signer of the same key), or a wrong answer.
enum class Answer { Valid, TooShort, OtherDigest };
Answer g_answer = Answer::Valid;
ControlSigning* g_pageSigner = nullptr;
std::u16string g_lastHashAlg;
BOOL g_lastAttached = FALSE;
ErrorCode PageSignsHash(void*, LPCWSTR signAlg, LPCWSTR hashAlg, LPCWSTR base64Hash, BOOL attached,
                        LPCWSTR, LPWSTR* signature)
{
    g_lastHashAlg = hashAlg;
    g_lastAttached = attached;
    std::u16string hash = base64Hash;
    if (g_answer == Answer::OtherDigest) hash[0] = hash[0] == u'A' ? u'B' : u'A';
    BSTR p7 = nullptr;
    ErrorCode rc = SignHashPKCS7(g_pageSigner, signAlg, hashAlg, hash.c_str(), attached, &p7);
    std::u16string text = Take(p7);
    if (g_answer == Answer::TooShort) text.resize(499);
    *signature = static_cast<LPWSTR>(calloc(text.size() + 1, sizeof(WCHAR)));
    std::copy(text.begin(), text.end(), *signature);
    return rc;
}

// The page's own signer of that key, answering NotifySignHash for the control.
struct PageSigner {
    PageSigner(const ControlSigning& control, const std::string& pfx)
    {
        page = control;
        page.signer = &key;
        page.positions = &none;
        EXPECT_EQ(VELM_OK, SetSignCert(&page, Base64Of(pfx).c_str(), u"pw"));
        g_pageSigner = &page;
        g_answer = Answer::Valid;
        g_PluginCallbackTable.pfnFireEventSignHash = PageSignsHash;
    }
    ~PageSigner() { delete key; }
    PageSigner(const PageSigner&) = delete;
    PageSigner& operator=(const PageSigner&) = delete;

    PKCS7Signer* key = nullptr;
    Vec<SigPos*> none;
    ControlSigning page;
};

TEST_F(SigningMethodsTest, ExternalAnswersAreCheckedBeforeTheyAreEmbedded)
{
    Open(MakeClassic(m_dir.Path()));
    PageSigner page(m_c, RsaPfx());
    m_c.hashNid = 672;
    ASSERT_EQ(VELM_OK, SetUseExternalSigner(&m_c, u"RSA", nullptr, nullptr));
    const std::string original = ReadFile(m_path);
    for (Answer answer : {Answer::TooShort, Answer::OtherDigest}) {
        g_answer = answer;
        EXPECT_EQ(static_cast<ErrorCode>(0x80090006), SignFile_Invisible(&m_c));
        EXPECT_EQ(original, ReadFile(m_path));
    }
    g_answer = Answer::Valid;
    const std::string unsignedCopy = m_dir.Path() + "/unsigned.pdf";
    WriteFile(unsignedCopy, original);
    ASSERT_EQ(VELM_OK, SignFile_Invisible(&m_c));
    EXPECT_EQ(u"SHA256", g_lastHashAlg);
    EXPECT_FALSE(g_lastAttached);
    CheckSigned(unsignedCopy, m_path, Kind::Rsa);
    // No page handler: the signing fails and the file stays.
    g_PluginCallbackTable.pfnFireEventSignHash = nullptr;
    const std::string now = ReadFile(m_path);
    EXPECT_NE(VELM_OK, SignFile_Invisible(&m_c));
    EXPECT_EQ(now, ReadFile(m_path));
    // SM2 without a certificate cannot make the detached codes.
    ASSERT_EQ(VELM_OK, SetUseExternalSigner(&m_c, u"SM2", nullptr, nullptr));
    EXPECT_EQ(static_cast<ErrorCode>(0xA0071001), SignFile_Invisible(&m_c));
}

// The host of the viewer's own removal: its policy, and the events it gets.
struct RemovalHost : PluginEventHost {
    zelvane::com::ConnectionPoint* PluginEventSinks() override { return nullptr; }
    int RemoveSignaturePolicy() const override { return policy; }
    int policy = 2;
};
BOOL g_authorise = FALSE;
std::vector<std::u16string> g_removed;
ErrorCode AnswerPreRemove(void*, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, BOOL* authorised)
{
    *authorised = g_authorise;
    return VELM_OK;
}
ErrorCode NoteRemoved(void*, LPCWSTR subject, LPCWSTR issuer, LPCWSTR serial, LPCWSTR algorithm,
                      LPCWSTR field)
{
    for (LPCWSTR s : {subject, issuer, serial, algorithm, field})
        g_removed.push_back(s != nullptr ? s : u"");
    return VELM_OK;
}

// The viewer's own removal: "Confirm Removal" (426) under "Remove Signature" in the signature's
// context menu, offered only while a policy allows it; under policy 2 the page decides, and a
// refusal removes nothing and shows no box.
TEST_F(SigningMethodsTest, ViewerRemovalThroughTheMenuAsksThePageUnderPolicyTwo)
{
    Open(MakeClassic(m_dir.Path()));
    ASSERT_EQ(VELM_OK, UseRsaKey());
    ASSERT_EQ(VELM_OK, SignFile_Invisible(&m_c));
    const std::string signedBytes = ReadFile(m_path);
    RemovalHost host;
    m_win->hostObject = static_cast<PluginEventHost*>(&host);
    g_PluginCallbackTable.pfnSlot5 = reinterpret_cast<void*>(&AnswerPreRemove);
    g_PluginCallbackTable.pfnSlot6 = reinterpret_cast<void*>(&NoteRemoved);
    g_PluginCallbackTable.pfnSlot12 =
        reinterpret_cast<void*>(&PluginDefaultHandler_OnRemoveSignature);
    const bool wasAllowed = HasPermission(Perm_RemoveSignature);
    auto offered = [&](bool allowed) {
        SetRemoveSignatureAllowed(allowed);
        HMENU menu = BuildCanvasContextMenu(m_win, VerifiedLastSignature());
        const UINT state = menu != nullptr ? GetMenuState(menu, 426, MF_BYCOMMAND) : ~0u;
        if (menu != nullptr) DestroyMenu(menu);
        return state != ~0u && (state & MF_GRAYED) == 0;
    };
    EXPECT_FALSE(offered(false));
    ASSERT_TRUE(offered(true));
    g_removed.clear();
    ClearAutomationLog();
    g_authorise = FALSE;
    OnFrameCommand(m_win, m_win->hwndFrame, 426,
                   reinterpret_cast<LPARAM>(static_cast<PageElement*>(VerifiedLastSignature())));
    EXPECT_EQ(signedBytes, ReadFile(m_path));
    EXPECT_TRUE(g_removed.empty());
    EXPECT_TRUE(GetAutomationLog().empty());
    g_authorise = TRUE;
    OnFrameCommand(m_win, m_win->hwndFrame, 426,
                   reinterpret_cast<LPARAM>(static_cast<PageElement*>(VerifiedLastSignature())));
    EXPECT_EQ(std::string::npos, ReadFile(m_path).find("/ByteRange"));
    ASSERT_EQ(5u, g_removed.size());
    EXPECT_NE(std::u16string::npos, g_removed[0].find(u"CN="));
    EXPECT_EQ(u"RSA", g_removed[3]);
    EXPECT_FALSE(g_removed[4].empty());
    SetRemoveSignatureAllowed(wasAllowed);
}

// Policy 1: the user proves they hold the signer's key. Its certificate in the user's store (one
// match, no choice to make) signs fresh bytes and the signature is removed; without it in the
// store nothing is, and a warning box tells the user (0x800704DC).
TEST_F(SigningMethodsTest, ViewerRemovalUnderPolicyOneWantsTheSignersKey)
{
    ScopedSetting home("ZELVANE_HOME", (m_dir.Path() + "/home").c_str());
    ASSERT_EQ(0, Shell("ZELVANE_PFX_PASSWORD=pw " ZELVANE_STORE_PROGRAM " import-pfx " +
                       Quote(RsaPfx())));
    Open(MakeClassic(m_dir.Path()));
    ASSERT_EQ(VELM_OK, UseRsaKey());
    RemovalHost host;
    host.policy = 1;
    m_win->hostObject = static_cast<PluginEventHost*>(&host);
    g_PluginCallbackTable.pfnSlot6 = reinterpret_cast<void*>(&NoteRemoved);
    g_removed.clear();
    ASSERT_EQ(VELM_OK, SignFile_Invisible(&m_c));
    PluginDefaultHandler_OnRemoveSignature(m_win, VerifiedLastSignature());
    EXPECT_EQ(std::string::npos, ReadFile(m_path).find("/ByteRange"));
    EXPECT_EQ(5u, g_removed.size());

    // No proof, nothing removed, and the box tells why: the certificate gone from the store,
    // then another key's certificate of the same subject in its place.
    const std::string thumbprint =
        RunCommandLine("openssl pkcs12 -in " + Quote(RsaPfx()) +
                       " -passin pass:pw -nokeys -clcerts | openssl x509 -noout -fingerprint "
                       "-sha1 | sed 's/.*=//; s/://g'")
            .out;
    ASSERT_EQ(0, Shell(ZELVANE_STORE_PROGRAM " delete MY " + thumbprint.substr(0, 40)));
    // The impostor has the signer's subject, issuer and serial number: only its key differs.
    const std::string impostor = m_dir.Path() + "/impostor";
    const std::string serial = RunCommandLine("openssl x509 -in " ZELVANE_SIGN_KEYS
                                              "/rsa.pem -noout -serial | cut -d= -f2")
                                   .out;
    const struct {
        std::function<void()> change;
        const char* step; // where the proof fails
    } rows[] = {
        {[] {}, "SelectSignCert"},
        {[&] {
             ASSERT_EQ(0, Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
                                Quote(impostor + ".key") + " -set_serial 0x" +
                                serial.substr(0, serial.find('\n')) +
                                " -subj '/CN=Document Signer/O=Signing Test/C=CN' -days 30 "
                                "-addext keyUsage=digitalSignature -out " +
                                Quote(impostor + ".pem")));
             ASSERT_EQ(0, Shell("openssl pkcs12 -export -inkey " + Quote(impostor + ".key") +
                                " -in " + Quote(impostor + ".pem") + " -passout pass:pw -out " +
                                Quote(impostor + ".p12")));
             ASSERT_EQ(0, Shell("ZELVANE_PFX_PASSWORD=pw " ZELVANE_STORE_PROGRAM " import-pfx " +
                                Quote(impostor + ".p12")));
         },
         "Check the signer's key"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        row.change();
        TraceCapture trace(0xF);
        ASSERT_EQ(VELM_OK, SignFile_Invisible(&m_c));
        const std::string signedBytes = ReadFile(m_path);
        std::u16string boxText;
        QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {InspectDialog([&](HWND box) {
                                                           WCHAR caption[64] = {};
                                                           GetWindowTextW(box, caption, 64);
                                                           boxText = caption;
                                                       }),
                                                       PressButton(IDOK)});
        g_removed.clear();
        PluginDefaultHandler_OnRemoveSignature(m_win, VerifiedLastSignature());
        ClearAutomationAnswers();
        EXPECT_EQ(signedBytes, ReadFile(m_path));
        EXPECT_TRUE(g_removed.empty());
        EXPECT_EQ(u"Warning", boxText);
        EXPECT_NE(std::string::npos, trace.Text().find(row.step));
    }
}

// Pixels of the page inside a box, one pixel per point, y down from the page's top.
long RedIn(const std::string& pdf, int x0, int y0, int x1, int y1)
{
    return Count(RenderPage(pdf, 1), Red, x0, y0, x1, y1);
}

// A blank field is signed by its name, with a text or an image, and is then a field no longer
// blank; what is refused leaves the file as it was and still reloads and empties the queue.
TEST_F(SigningMethodsTest, BlankFieldsAreSignedByTheirNames)
{
    Open(MakeBlankField(m_dir.Path()));
    const std::string original = ReadFile(m_path);
    const std::u16string seal = Base64Of(MakeSeal(m_dir.Path()));
    std::filesystem::remove(m_dir.Path() + "/seal.png");
    QueueAt(1, 100, 100);
    EXPECT_EQ(CONTROL_E_NO_SIGNER, SignField_Text(&m_c, u"Sig1", u"A", nullptr));
    EXPECT_TRUE(m_positions.IsEmpty());
    EXPECT_EQ(1, g_reloads);
    ASSERT_EQ(VELM_OK, UseRsaKey());
    const struct {
        const char* what;
        ErrorCode code; // 0: any failure
        std::function<ErrorCode()> call;
    } refused[] = {
        {"no name", E_INVALIDARG, [&] { return SignField_Text(&m_c, u"", u"A", nullptr); }},
        {"no text", E_INVALIDARG, [&] { return SignField_Text(&m_c, u"Sig1", u"", nullptr); }},
        {"the name in other case", pdfsign::kFieldNotFound,
         [&] { return SignField_Text(&m_c, u"sig1", u"A", nullptr); }},
        {"no such field", pdfsign::kFieldNotFound,
         [&] { return SignField_Image(&m_c, u"Sig2", seal.c_str()); }},
        {"no image", E_INVALIDARG, [&] { return SignField_Image(&m_c, u"Sig1", u""); }},
        {"not an image", 0, [&] { return SignField_Image(&m_c, u"Sig1", u"AAECAwQF"); }},
        {"key seal, no name", E_INVALIDARG, [&] { return SignField_KeyImage(&m_c, u"", nullptr); }},
        {"key seal, no such field", pdfsign::kFieldNotFound,
         [&] { return SignField_KeyImage(&m_c, u"Sig2", nullptr); }},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.what);
        const int reloads = g_reloads;
        QueueAt(1, 100, 100);
        const ErrorCode code = row.call();
        if (row.code != 0)
            EXPECT_EQ(row.code, code);
        else
            EXPECT_NE(VELM_OK, code);
        EXPECT_EQ(original, ReadFile(m_path));
        EXPECT_TRUE(m_positions.IsEmpty());
        EXPECT_EQ(reloads + 1, g_reloads);
    }
    // The field is [300 600 450 675] on a page 842 points high.
    const std::string unsignedCopy = m_dir.Path() + "/unsigned.pdf";
    WriteFile(unsignedCopy, original);
    const struct {
        const char* what;
        std::function<ErrorCode()> call;
        bool red;
    } signs[] = {
        {"text", [&] { return SignField_Text(&m_c, u"Sig1", u"张三", u"Zelvane"); }, false},
        {"image", [&] { return SignField_Image(&m_c, u"Sig1", seal.c_str()); }, true},
    };
    for (const auto& row : signs) {
        SCOPED_TRACE(row.what);
        WriteFile(m_path, original);
        Open(m_path);
        ASSERT_EQ(VELM_OK, row.call());
        CheckSigned(unsignedCopy, m_path, Kind::Rsa);
        const Page page = RenderPage(m_path, 1);
        EXPECT_GT(Count(page, row.red ? Red : Dark, 300, 167, 450, 242), 100);
        EXPECT_EQ(0, Count(page, row.red ? Red : Dark, 299, 166, 451, 243, true, 100));
        // Signed, the field is no longer there to be signed.
        EXPECT_EQ(pdfsign::kFieldNotFound, SignField_Text(&m_c, u"Sig1", u"A", nullptr));
    }
}

// Seal records on a SoftHSM2 token: the seal's certificate (the document signer's, in the
// user's store) signs; the dialog is answered as the user would.
class KeySealTest : public SigningMethodsTest {
protected:
    void SetUp() override
    {
        SigningMethodsTest::SetUp();
        ASSERT_EQ(0, Shell("ZELVANE_PFX_PASSWORD=pw " ZELVANE_STORE_PROGRAM " import-pfx " +
                           Quote(RsaPfx())));
        ASSERT_TRUE(m_token.Ready());
        const std::string png = m_dir.Path() + "/token-seal.png";
        ASSERT_EQ(0, Shell("convert -size 96x96 xc:white -fill red -draw 'circle 48,48 48,4' "
                           "-units PixelsPerInch -density 96 " +
                           Quote(png)));
        m_image = ReadFile(png);
        const std::string subject = Utf16ToUtf8String(SignerSubject());
        ASSERT_FALSE(subject.empty());
        ASSERT_TRUE(m_token.PlantDataObject(
            EncodeSealRecord(MakeSealRecord(m_image, "User", "Org", "Seal one", subject))));
        m_c.p11Module = u"libsofthsm2.so";
    }
    void TearDown() override
    {
        ClearAutomationAnswers();
        SigningMethodsTest::TearDown();
    }
    // The subject of the document signer's certificate as the seal record names it.
    static std::u16string SignerSubject()
    {
        const std::string der =
            RunCommandLine("openssl x509 -in " ZELVANE_SIGN_KEYS "/rsa.pem -outform DER").out;
        PCCERT_CONTEXT cert = CertCreateCertificateContext(
            X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()));
        LPWSTR text = nullptr;
        DWORD cch = 0;
        if (cert != nullptr) GetCertSubject(cert, &text, &cch, CERT_X500_NAME_STR);
        std::u16string subject = text != nullptr ? text : u"";
        delete[] text;
        if (cert != nullptr) CertFreeCertificateContext(cert);
        return subject;
    }
    // The user logs in with the PIN and confirms the one seal, or cancels.
    static void LogIn(UINT dialog, bool confirm)
    {
        if (!confirm) {
            QueueAutomationAnswer(dialog, {PressButton(IDCANCEL)});
            return;
        }
        QueueAutomationAnswer(dialog, {TypeText(IDC_PIN, Utf8ToUtf16String(kUserPin)),
                                       PressButton(IDC_LOGIN), PressButton(IDOK)});
    }

    ScopedSetting m_home{"ZELVANE_HOME", (m_dir.Path() + "/home").c_str()};
    ScopedSetting m_folder{"ZELVANE_PKCS11_DIR", kSoftHsmFolder};
    SoftHsmToken m_token;
    std::string m_image;
};

TEST_F(KeySealTest, TheTokensSealIsReadAndSigned)
{
    Open(MakeClassic(m_dir.Path()));
    const std::string original = ReadFile(m_path);
    const std::string unsignedCopy = m_dir.Path() + "/unsigned.pdf";
    WriteFile(unsignedCopy, original);
    TraceCapture trace(0xF);
    ASSERT_EQ(VELM_OK, UseRsaKey());
    PKCS7Signer* const before = m_signer;

    // Cancelled: the signer stays, the queue is emptied, the file is as it was.
    BSTR image = nullptr;
    LogIn(IDD_SIGN_DOCUMENT_SEAL_ONLY, false);
    EXPECT_EQ(CONTROL_E_CANCELLED, ReadKeyImage(&m_c, nullptr, &image));
    EXPECT_EQ(before, m_signer);
    QueueAt(1, 100, 100);
    LogIn(IDD_SIGN_DOCUMENT_SEAL, false);
    EXPECT_EQ(CONTROL_E_CANCELLED, SignFile_KeyImage(&m_c, 1, 200, 400, nullptr));
    EXPECT_TRUE(m_positions.IsEmpty());
    EXPECT_EQ(before, m_signer);
    EXPECT_EQ(original, ReadFile(m_path));

    // Signed with the seal at the place given; the control's signer is not the one used.
    LogIn(IDD_SIGN_DOCUMENT_SEAL, true);
    ASSERT_EQ(VELM_OK, SignFile_KeyImage(&m_c, 1, 200, 400, nullptr));
    EXPECT_EQ(before, m_signer);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    CheckSigned(unsignedCopy, m_path, Kind::Rsa);
    // A disc 72 points across centred at (200, 400).
    EXPECT_GT(RedIn(m_path, 164, 364, 236, 436), 3000);
    EXPECT_EQ(RedIn(m_path, 0, 0, 1000, 1000), RedIn(m_path, 164, 364, 236, 436));

    // The image as stored on the token, and the seal's certificate as the control's signer;
    // without SetPKCS11Module the modules come from the setting.
    ScopedSetting modules("ZELVANE_PKCS11_MODULES", "no-such-module.so|libsofthsm2.so");
    m_c.p11Module = nullptr;
    LogIn(IDD_SIGN_DOCUMENT_SEAL_ONLY, true);
    ASSERT_EQ(VELM_OK, ReadKeyImage(&m_c, nullptr, &image));
    EXPECT_EQ(Utf8ToUtf16String(
                  RunCommandLine("base64 -w0 " + Quote(m_dir.Path() + "/token-seal.png")).out),
              Take(image));
    ASSERT_NE(nullptr, m_signer);
    BSTR info = nullptr;
    ASSERT_EQ(VELM_OK, GetSignCertInfo(&m_c, u"SubjectCN", &info));
    EXPECT_EQ(u"Document Signer", Take(info));
    WriteFile(unsignedCopy, ReadFile(m_path));
    ASSERT_EQ(VELM_OK, SignFile_Invisible(&m_c));
    CheckSigned(unsignedCopy, m_path, Kind::Rsa);

    // A blank field with the seal.
    Open(MakeBlankField(m_dir.Path()));
    WriteFile(unsignedCopy, ReadFile(m_path));
    LogIn(IDD_SIGN_DOCUMENT_SEAL, true);
    ASSERT_EQ(VELM_OK, SignField_KeyImage(&m_c, u"Sig1", nullptr));
    CheckSigned(unsignedCopy, m_path, Kind::Rsa);
    EXPECT_GT(RedIn(m_path, 300, 167, 450, 242), 2000);

    const std::string traced = trace.Text();
    EXPECT_NE(std::string::npos, traced.find("SignField_KeyImage"));
    EXPECT_EQ(std::string::npos, traced.find(kUserPin));
}

// The viewer on its own with the Seal Image appearance: a click on the page opens the seal
// dialog over the key (the modules from the setting); cancelled, the file stays as it was;
// confirmed, the token's seal is signed where the page was clicked, by its certificate.
TEST_F(KeySealTest, TheViewerOnItsOwnSignsTheKeysSealWhereThePageWasClicked)
{
    ScopedSetting modules("ZELVANE_PKCS11_MODULES", "libsofthsm2.so");
    SetupReaderSigning(&g_PluginCallbackTable);
    Open(MakeClassic(m_dir.Path()));
    const std::string unsignedCopy = m_dir.Path() + "/unsigned.pdf";
    WriteFile(unsignedCopy, ReadFile(m_path));
    TraceCapture trace(0xF);
    // A click where the page shows the point, in a view of the whole page at 72 DPI.
    auto clickAt = [&](double x, double y) {
        m_win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{700, 900}, 72);
        m_win->dm->Relayout(100, 0);
        m_win->dm->GoToPage(1, 0);
        m_win->mouseAction = 7; // placing
        m_win->signatureAreaMode = SIG_APPEARANCE_SEAL_IMAGE;
        m_win->dragStart = m_win->dm->CvtToScreen(1, PointD(x, y));
        g_PluginCallbackTable.pfnOnPlaceSignature(m_win);
        EXPECT_EQ(0, m_win->mouseAction);
    };

    LogIn(IDD_SIGN_DOCUMENT_SEAL, false);
    clickAt(200, 400);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    EXPECT_EQ(ReadFile(unsignedCopy), ReadFile(m_path));
    EXPECT_EQ(1, g_reloads);

    LogIn(IDD_SIGN_DOCUMENT_SEAL, true);
    clickAt(200, 400);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    EXPECT_EQ(2, g_reloads);
    CheckSigned(unsignedCopy, m_path, Kind::Rsa);
    const CommandRun pdfsig = RunCommandLine("pdfsig " + Quote(m_path) + " 2>&1");
    EXPECT_NE(std::string::npos, pdfsig.out.find("Signature is Valid")) << pdfsig.out;
    EXPECT_NE(std::string::npos, pdfsig.out.find("Total document signed")) << pdfsig.out;
    EXPECT_NE(std::string::npos, pdfsig.out.find("Document Signer")) << pdfsig.out;
    EXPECT_EQ(0, Shell("qpdf --check " + Quote(m_path) + " >/dev/null"));
    // A disc 72 points across centred where the page was clicked, and nowhere else.
    EXPECT_GT(RedIn(m_path, 164, 364, 236, 436), 3000);
    EXPECT_EQ(RedIn(m_path, 0, 0, 1000, 1000), RedIn(m_path, 160, 360, 240, 440));
    EXPECT_EQ(std::string::npos, trace.Text().find(kUserPin));
}

// The key-seal methods of the control's module as a page calls them: the seal dialog is the
// long "Sign Document" form (its template among the module's, not the access library's seal
// choice of the same number), and the reason, location and contact entered in it are the
// signature's.
TEST_F(KeySealTest, TheModulesSealDialogAsksForTheSignersInformation)
{
    Open(MakeClassic(m_dir.Path()));
    const std::string snapshots = m_dir.Path() + "/dialogs";
    ASSERT_EQ(0, mkdir(snapshots.c_str(), 0700));
    const std::string answer =
        "149:type=" + std::to_string(IDC_PIN) + "/" + kUserPin +
        ",press=" + std::to_string(IDC_LOGIN) + ",type=" + std::to_string(IDC_SIGN_REASON) +
        "/For the contract" + ",type=" + std::to_string(IDC_SIGN_LOCATION) + "/Beijing" +
        ",type=" + std::to_string(IDC_SIGN_CONTACT) + "/ops@example.org" + ",press=ok";
    const std::string script =
        "= \"pdf\" {\"function\":\"@create\",\"clsid\":\"{6F60FE31-F827-4295-8AC4-775EF7478A6A}\","
        "\"path\":\"@CONTROL@\",\"name\":\"pdf\"}\n"
        "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":\"p\",\"rect\":[0,0,800,600]}\n"
        "! {\"object\":\"pdf\",\"function\":\"OpenLocalFile\",\"args\":[\"" +
        m_path +
        "\"]}\n"
        "! {\"object\":\"pdf\",\"function\":\"SetPKCS11Module\",\"args\":[\"libsofthsm2.so\"]}\n"
        "! {\"object\":\"pdf\",\"function\":\"SignFile_KeyImage\",\"args\":[1,200.0,400.0]}\n"
        "= 1 {\"object\":\"pdf\",\"function\":\"GetSignatureCount\"}\n"
        "! {\"function\":\"@close\",\"object\":\"pdf\"}\n"
        "! {\"function\":\"@release\",\"object\":\"pdf\"}\n";
    const ControlScriptResult r = RunControlScript(
        m_dir.Path(), script,
        "ZELVANE_UI_SCRIPT='" + answer + "' ZELVANE_UI_SNAPSHOTS='" + snapshots + "'");
    ASSERT_EQ(0, r.code) << r.out;
    // The long form: taller than wide, where the seal choice is wider than tall.
    const std::string size =
        RunCommandLine("identify -format '%w %h\\n' " + Quote(snapshots) + "/dialog-149-*.png").out;
    int width = 0, height = 0;
    ASSERT_EQ(2, std::sscanf(size.c_str(), "%d %d", &width, &height)) << size;
    EXPECT_GT(height, width) << size;
    // The signature dictionary's texts as qpdf reads them (Unicode strings).
    const std::string json = RunCommandLine("qpdf --json=2 " + Quote(m_path)).out;
    EXPECT_NE(std::string::npos, json.find("\"/Reason\": \"u:For the contract\""));
    EXPECT_NE(std::string::npos, json.find("\"/Location\": \"u:Beijing\""));
    EXPECT_NE(std::string::npos, json.find("\"/ContactInfo\": \"u:ops@example.org\""));
    EXPECT_EQ(0, Shell("pdfsig -nocert " + Quote(m_path) + " | grep -q 'Signature is Valid'"));
}

// SM2 certificates the page names for its own signer: one made here from the document signer's
// SM2 key, valid from..to days from now, with that key usage.
std::string ExternalSm2Certificate(long fromDays, long toDays, const char* usage)
{
    FILE* f = fopen(ZELVANE_SIGN_KEYS "/sm2.key", "r");
    EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x5A2);
    X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400L);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("SM2 Page Signer"), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, usage)) {
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sm3());
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), n) : std::string();
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

std::u16string Base64Text(const std::string& bytes)
{
    LPWSTR text = nullptr;
    EncodeBase64Wide(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                     &text);
    std::u16string out = text != nullptr ? text : u"";
    delete[] text;
    return out;
}

// An external SM2 signer's certificate must be valid now and for signing; without one the
// detached codes (which need its key for the Z value) cannot be made, but with the
// second-generation flag the page signs the SM3 digest as attached content.
TEST_F(SigningMethodsTest, ExternalSm2SignersAndTheirCertificates)
{
    const struct {
        const char* what;
        long from, to;
        const char* usage;
        ErrorCode code;
    } rows[] = {
        {"valid", -1, 30, "critical,digitalSignature", VELM_OK},
        {"expired", -30, -1, "critical,digitalSignature", CONTROL_E_CERT_TIME_INVALID},
        {"not yet valid", 2, 30, "critical,digitalSignature", CONTROL_E_CERT_TIME_INVALID},
        {"no digitalSignature", -1, 30, "critical,keyEncipherment",
         static_cast<ErrorCode>(0xA0072021)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string der = ExternalSm2Certificate(row.from, row.to, row.usage);
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(row.code, SetUseExternalSigner(&m_c, u"SM2", Base64Text(der).c_str(), nullptr));
        EXPECT_EQ(row.code == VELM_OK, m_signer != nullptr);
    }

    Open(MakeClassic(m_dir.Path()));
    const std::string unsignedCopy = m_dir.Path() + "/unsigned.pdf";
    WriteFile(unsignedCopy, ReadFile(m_path));
    PageSigner page(m_c, Sm2Pfx());
    m_c.compatible2GKey = TRUE;
    ASSERT_EQ(VELM_OK, SetUseExternalSigner(&m_c, u"SM2", nullptr, nullptr));
    ASSERT_EQ(VELM_OK, SignFile_Invisible(&m_c));
    EXPECT_EQ(u"SM3", g_lastHashAlg);
    EXPECT_TRUE(g_lastAttached);
    CheckSigned(unsignedCopy, m_path, Kind::Sm2Attached);
}

// Signers from the user's certificates: the demo profile's RSA certificate in the store and its
// SM2 certificate in the SM2 provider's container; and an SM2 soft certificate the page hands
// over with its PIN.
class Sm2SoftCertificates : public formats_test::SM2FileCertMaker {
public:
    // The file certificate of a new key under pin, and its certificate as PEM.
    formats_test::Bytes Make(const std::string& pin, std::string* pem)
    {
        formats_test::SM2Key key = MakeKey("soft", "-addext keyUsage=digitalSignature");
        *pem = Path("soft.pem");
        EXPECT_EQ(0, Shell("openssl x509 -inform DER -in " + Quote(key.certPath) + " -out " +
                           Quote(*pem)));
        return MakePFX(key.d, pin, key.certPath);
    }
};

// The viewer on its own: a signature placed with the appearance of the settings (invisible, the
// signer's name, the certificate's subject in the dragged area) is signed at once with the
// user's certificate (one in the store, so no choice to make), and the window shows the signed
// file.
TEST_F(SigningMethodsTest, TheViewerOnItsOwnSignsWhatIsPlaced)
{
    ScopedSetting home("ZELVANE_HOME", (m_dir.Path() + "/home").c_str());
    ASSERT_EQ(0, Shell("ZELVANE_PFX_PASSWORD=pw " ZELVANE_STORE_PROGRAM " import-pfx " +
                       Quote(RsaPfx())));
    SetupReaderSigning(&g_PluginCallbackTable);
    const std::string unsignedCopy = m_dir.Path() + "/unsigned.pdf";
    for (int kind :
         {SIG_APPEARANCE_INVISIBLE, SIG_APPEARANCE_CUSTOM_NAME, SIG_APPEARANCE_CERT_SUBJECT}) {
        SCOPED_TRACE(kind);
        Open(MakeClassic(m_dir.Path()));
        WriteFile(unsignedCopy, ReadFile(m_path));
        m_win->mouseAction = 7; // placing
        m_win->signatureAreaMode = kind;
        if (kind != SIG_APPEARANCE_INVISIBLE) {
            m_win->selectionOnPage = new Vec<SelectionOnPage>();
            SelectionOnPage area;
            area.pageNo = 1;
            area.rect = RectD(100, 100, 180, 60);
            m_win->selectionOnPage->Append(area);
        }
        g_PluginCallbackTable.pfnOnPlaceSignature(m_win);
        EXPECT_EQ(0, m_win->mouseAction);
        EXPECT_EQ(nullptr, m_win->selectionOnPage);
        EXPECT_EQ(1, g_reloads);
        CheckSigned(unsignedCopy, m_path, Kind::Rsa);
    }
}

TEST_F(SigningMethodsTest, SignersFromTheUsersCertificates)
{
    ScopedSetting home("ZELVANE_HOME", (m_dir.Path() + "/home").c_str());
    ASSERT_EQ(0, Shell(ZELVANE_STORE_PROGRAM " demo"));
    Open(MakeClassic(m_dir.Path()));
    const std::string unsignedCopy = m_dir.Path() + "/unsigned.pdf";
    const std::string certPem = m_dir.Path() + "/signer.pem";
    m_c.sm2CspList = u"ZELVANE SM2 CSP v1.0";
    Sm2SoftCertificates soft;
    std::string softPem;
    const formats_test::Bytes softFile = soft.Make("1234", &softPem);
    const std::u16string softText = Base64Text(std::string(softFile.begin(), softFile.end()));
    const struct {
        const char* what;
        std::function<ErrorCode()> make;
        const char16_t* algorithm;
        Kind kind;
    } rows[] = {
        {"demo RSA",
         [&] { return SelectSignCert(&m_c, u"Zelvane Demo RSA Signing", u"", u"", u"RSA"); },
         u"RSA", Kind::Rsa},
        {"demo SM2",
         [&] { return SelectSignCert(&m_c, u"Zelvane Demo SM2 Signing", u"", u"", u"SM2"); },
         u"SM2", Kind::Sm2Detached},
        {"SM2 soft certificate", [&] { return SetSignCert(&m_c, softText.c_str(), u"1234"); },
         u"SM2", Kind::Sm2Detached},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(VELM_OK, row.make());
        BSTR info = nullptr;
        ASSERT_EQ(VELM_OK, GetSignCertInfo(&m_c, u"CertAlgorithm", &info));
        EXPECT_EQ(row.algorithm, Take(info));
        ASSERT_EQ(VELM_OK, GetSignCertInfo(&m_c, u"CertContent", &info));
        WriteFile(certPem + ".b64", Utf16ToUtf8String(Take(info)));
        ASSERT_EQ(0, Shell("openssl base64 -d -A -in " + Quote(certPem + ".b64") +
                           " | openssl x509 -inform DER -out " + Quote(certPem)));
        WriteFile(unsignedCopy, ReadFile(m_path));
        ASSERT_EQ(VELM_OK, SignFile_Invisible(&m_c));
        CheckSigned(unsignedCopy, m_path, row.kind, 5120, certPem);
    }
    // A filter nothing matches, a wrong PIN: no signer afterwards.
    EXPECT_NE(VELM_OK, SelectSignCert(&m_c, u"Nobody at all", u"", u"", u"RSA"));
    EXPECT_EQ(nullptr, m_signer);
    ASSERT_EQ(VELM_OK, SetSignCert(&m_c, softText.c_str(), u"1234"));
    EXPECT_NE(VELM_OK, SetSignCert(&m_c, softText.c_str(), u"4321"));
    EXPECT_EQ(nullptr, m_signer);
}

// A page's script through the container harness: a PKCS#12 signer; a text, two queued seals at
// once, a blank field, and a seal cut over five pages with a time stamp from the loopback
// authority; then the page's own signer (openssl over the digest it is handed). Every file passes
// pdfsig and qpdf, and the control reports what it signed.
TEST(ControlSigningScript, APageSignsThroughTheControlsMethods)
{
    TempDir dir;
    LoopbackTsa tsa(ZELVANE_TSA_FILES);
    const std::string home = dir.Path() + "/home";
    ASSERT_EQ(0, Shell("openssl x509 -in " + Quote(tsa.Folder() + "/tsaca.pem") +
                       " -outform DER -out " + Quote(dir.Path() + "/tsaca.der")));
    ASSERT_EQ(0,
              Shell("ZELVANE_HOME=" + Quote(home) + " " ZELVANE_STORE_PROGRAM " import-cert ROOT " +
                    Quote(dir.Path() + "/tsaca.der")));
    const std::string classic = MakeClassic(dir.Path());
    const std::string blank = MakeBlankField(dir.Path());
    const std::string pages = MakePages(dir.Path(), 5);
    const std::string external = dir.Path() + "/external.pdf";
    WriteFile(external, ReadFile(classic));
    std::vector<std::string> originals;
    for (const std::string& path : {classic, blank, pages, external}) {
        originals.push_back(path + ".orig");
        WriteFile(originals.back(), ReadFile(path));
    }
    const std::string pfx = RunCommandLine("base64 -w0 " + Quote(RsaPfx())).out;
    const std::string seal = RunCommandLine("base64 -w0 " + Quote(MakeSeal(dir.Path()))).out;
    auto call = [](const std::string& check, const std::string& function,
                   const std::string& args = "", const std::string& object = "pdf") {
        return check + " {\"object\":\"" + object + "\",\"function\":\"" + function +
               "\",\"args\":[" + args + "]}\n";
    };
    auto text = [](const std::string& s) { return "\"" + s + "\""; };
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    const std::string kHashPeer = std::string(source) + "/tests/pdf/control/sign-hash-peer.sh";
    const std::string script =
        "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,"
        "\"cmdline\":\"user\"}\n"
        "= \"pdf\" {\"function\":\"@create\",\"progid\":\"PDFViewer.AxPDFViewer\","
        "\"name\":\"pdf\"}\n"
        "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":\"p\","
        "\"rect\":[0,0,800,600]}\n" +
        call("!", "SetSignCert", text(pfx) + ",\"pw\"") +
        call("!", "OpenLocalFile", text(classic)) +
        call("!", "SignFile_Text", "1,100.0,100.0,300.0,200.0,\"Signed\",\"here\"") +
        call("!", "AddSignaturePosition", "1,150.0,500.0") +
        call("!", "AddSignaturePosition", "1,400.0,500.0") +
        call("= 2", "GetSignaturePositionCount") +
        call("!", "SignFile_Image", "2,100.0,100.0," + text(seal)) +
        call("= 0", "GetSignaturePositionCount") + call("= 3", "GetSignatureCount") +
        call("!", "OpenLocalFile", text(blank)) +
        call("!", "SignField_Text", "\"Sig1\",\"Field signer\"") +
        call("= 1", "GetSignatureCount") + call("!", "OpenLocalFile", text(pages)) +
        call("!", "SetTimestampServer", text(tsa.Url())) +
        call("!", "SignCrossPageSeal", "1," + text(seal) + ",0,0,0.0,0.0,0.0,false") +
        "{\"object\":\"pdf\",\"function\":\"VerifySignature\",\"args\":[0],"
        "\"randomId\":\"v\"}\n" +
        call("= 0", "GetSignatureStatus", "", "${v}") +
        call("= 0", "GetTimestampStatus", "", "${v}") +
        "! {\"function\":\"@release\",\"object\":\"${v}\"}\n" +
        // An external signer with nobody handling NotifySignHash: no signature, the file as it
        // was. Then the page's own signer answers (dispid 5) in the by-reference answer.
        call("!", "SetTimestampServer", "\"\"") +
        call("!", "CompatibleWith2ndGenerationKey", "true") +
        call("!", "SetUseExternalSigner", "\"RSA\"") + call("!", "OpenLocalFile", text(external)) +
        "{\"object\":\"pdf\",\"function\":\"SignFile_Invisible\",\"expect\":\"0xA0071107\"}\n" +
        call("= 0", "GetSignatureCount") +
        "! {\"function\":\"@advise\",\"object\":\"pdf\","
        "\"iid\":\"{34F31DCD-108F-4A6B-BC30-BA6253075940}\",\"answers\":{\"5\":{\"run\":[\"sh\"," +
        text(kHashPeer) + "," + text(ZELVANE_SIGN_KEYS "/rsa.key") + "," +
        text(ZELVANE_SIGN_KEYS "/rsa.pem") + "],\"out\":5}}}\n" + call("!", "SignFile_Invisible") +
        call("= 1", "GetSignatureCount") +
        "! {\"function\":\"@close\",\"object\":\"pdf\"}\n"
        "! {\"function\":\"@release\",\"object\":\"pdf\"}\n"
        "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":false,"
        "\"cmdline\":\"user\"}\n";
    const ControlScriptResult r = RunControlScript(dir.Path(), script);
    ASSERT_EQ(0, r.code) << r.out;
    // Nothing the replacements made is left beside the documents.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_FALSE(std::regex_search(e.path().filename().string(), std::regex(R"(\.part)")))
            << e.path();
    // The classic file: the text's signature, and the seal's at its two places (a field each,
    // the one signature value shared), over the whole of the file.
    const std::string report = RunCommandLine("pdfsig -nocert " + Quote(classic) + " 2>&1").out;
    const std::regex valid("Signature is Valid\\.");
    EXPECT_EQ(3, std::distance(std::sregex_iterator(report.begin(), report.end(), valid),
                               std::sregex_iterator()))
        << report;
    EXPECT_NE(std::string::npos, report.rfind("Total document signed")) << report;
    EXPECT_EQ(0, Shell("qpdf --check " + Quote(classic)));
    CheckSigned(originals[1], blank, Kind::Rsa);
    CheckSigned(originals[2], pages, Kind::Rsa, 16384);
    // The page's attached signature over the SHA-1 digest of the signed ranges.
    CheckSigned(originals[3], external, Kind::RsaAttached);
    // Every page of the five carries its strip of the seal at its right edge.
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        const Page page = RenderPage(pages, n);
        ASSERT_GT(page.w, 0);
        EXPECT_GT(Count(page, Red, page.w - 60, 0, page.w, page.h), 100);
        EXPECT_EQ(0, Count(page, Red, 0, 0, page.w / 2, page.h));
    }
}

// A page's NotifySignHash handler that takes the control away (deactivates it, or closes and
// releases it), or calls back into it to close, open, sign or remove: every signing ends with a
// defined code, twenty times over in one process, with no sanitizer report and no hang. Methods
// that would change what the signing holds are refused as busy; a viewer taken away ends the
// signing (nothing written) and goes when the method returns. A copy left beside the document by
// a killed writer is cleaned up by the next signing, and the signings leave none of their own.
TEST(ControlSigningScript, HandlersThatReenterTheControlEndEverySigning)
{
    TempDir dir;
    const std::string doc = MakeClassic(dir.Path());
    const std::string other = dir.Path() + "/other.pdf";
    const std::string original = ReadFile(doc);
    WriteFile(other, original);
    // The copy a writer left when it was killed: its process is gone.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    // Beside the copy the first signing that goes through signs (the cases' order, 20 runs each).
    const std::string first = dir.Path() + "/run40.pdf";
    const std::string abandoned = first + ".part" + std::to_string(gone) + "-0";
    WriteFile(abandoned, "half a document");
    // One named for a process that still runs stays.
    const std::string held = first + ".part" + std::to_string(getppid()) + "-0";
    WriteFile(held, "another writer's");

    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    const std::string peer = std::string(source) + "/tests/pdf/control/sign-hash-peer.sh";
    const std::string answer = "\"run\":[\"sh\",\"" + peer +
                               "\",\"" ZELVANE_SIGN_KEYS "/rsa.key\",\"" ZELVANE_SIGN_KEYS
                               "/rsa.pem\"],\"out\":5";
    const std::string pfx = RunCommandLine("base64 -w0 " + Quote(RsaPfx())).out;
    auto nested = [](const std::string& function, const std::string& args, const char* code) {
        return "{\"object\":\"pdf\",\"function\":\"" + function + "\",\"args\":[" + args +
               "],\"expect\":\"" + code + "\"}";
    };
    const char* busy = "0x800700AA";
    struct Case {
        const char* name;
        std::string calls;  // made inside the handler
        const char* result; // of the signing
        bool signs;
    } cases[] = {
        {"deactivate", "{\"function\":\"@deactivate\",\"object\":\"pdf\"}", "0x80070015", false},
        {"release",
         "{\"function\":\"@close\",\"object\":\"pdf\"},{\"function\":\"@release\",\"object\":"
         "\"pdf\"}",
         "0x80070015", false},
        {"close", nested("CloseFile", "", busy), "0x00000000", true},
        {"open", nested("OpenLocalFile", "\"" + other + "\"", busy), "0x00000000", true},
        {"sign again",
         nested("SetSignCert", "\"" + pfx + "\",\"pw\"", busy) + "," +
             nested("SignFile_Invisible", "", busy),
         "0x00000000", true},
        {"remove",
         nested("RemoveLastSignature", "", busy) + "," + nested("RemoveAllSignatures", "", busy),
         "0x00000000", true},
    };
    std::string script =
        "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,\"cmdline\":"
        "\"user\"}\n";
    // Every run signs a fresh copy, so that each stays as quick as the first.
    std::vector<std::pair<std::string, bool>> copies;
    for (const Case& c : cases) {
        script += "## " + std::string(c.name) + "\n";
        for (int run = 0; run < 20; ++run) {
            const std::string copy = dir.Path() + "/run" + std::to_string(copies.size()) + ".pdf";
            WriteFile(copy, original);
            copies.emplace_back(copy, c.signs);
            script += "= \"pdf\" {\"function\":\"@create\",\"progid\":\"PDFViewer.AxPDFViewer\","
                      "\"name\":\"pdf\"}\n"
                      "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":\"p\","
                      "\"rect\":[0,0,800,600]}\n"
                      "! {\"object\":\"pdf\",\"function\":\"SetUseExternalSigner\",\"args\":"
                      "[\"RSA\"]}\n"
                      "! {\"object\":\"pdf\",\"function\":\"CompatibleWith2ndGenerationKey\","
                      "\"args\":[true]}\n"
                      "! {\"object\":\"pdf\",\"function\":\"OpenLocalFile\",\"args\":[\"" +
                      copy +
                      "\"]}\n"
                      "! {\"function\":\"@advise\",\"object\":\"pdf\",\"iid\":"
                      "\"{34F31DCD-108F-4A6B-BC30-BA6253075940}\",\"answers\":{\"5\":{\"calls\":[" +
                      c.calls + "]," + answer +
                      "}}}\n"
                      "{\"object\":\"pdf\",\"function\":\"SignFile_Invisible\",\"expect\":\"" +
                      c.result + "\"}\n";
            if (c.signs) script += "= 1 {\"object\":\"pdf\",\"function\":\"GetSignatureCount\"}\n";
            if (std::string(c.name) != "release")
                script += "! {\"function\":\"@close\",\"object\":\"pdf\"}\n"
                          "! {\"function\":\"@release\",\"object\":\"pdf\"}\n";
        }
    }
    script += "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":false,"
              "\"cmdline\":\"user\"}\n";
    const ControlScriptResult r = RunControlScript(dir.Path(), script);
    ASSERT_EQ(0, r.code) << FailedSteps(r.out);
    EXPECT_EQ(std::string::npos, r.out.find("Sanitizer"));
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(held));
    std::filesystem::remove(held);
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_FALSE(std::regex_search(e.path().filename().string(), std::regex(R"(\.part)")))
            << e.path();
    // A signing the handler let through is whole and valid (the page's attached signature over
    // the digest of the signed ranges); one it ended left the file as it was; the other document
    // was never opened.
    for (size_t i = 0; i < copies.size(); i += 7) {
        const auto& [copy, signs] = copies[i];
        SCOPED_TRACE(copy);
        if (!signs) {
            EXPECT_EQ(original, ReadFile(copy));
            continue;
        }
        CheckSigned(other, copy, Kind::RsaAttached);
    }
    EXPECT_EQ(original, ReadFile(other));
}

// Every event the viewer's own UI raises, answered by a page's handler that re-enters the
// control: a signature area dragged or a point clicked while placing (NotifyDragRect,
// NotifyClickPoint), a click on a blank field (NotifyClickField), a seal's preview confirmed
// from its menu (NotifyConfirmSigning), the removal of a signature from
// its context menu asked of the page (NotifyPreRemoveSignature, authorised) and reported to it
// (NotifySignatureRemoved), and that removal chosen with a right-click inside a click point's
// handler that runs the message loop, each × closing, opening, removing, signing, deactivating,
// closing and releasing; and the ready event deactivated, released or answered with a document. No
// sanitizer report; every removal or signing that went through leaves a whole file, every one a
// handler ended leaves the file as it was. A placing's, a click's or a confirmation's handler
// may sign;
// while the removal holds the document, at any depth, the methods that would change it answer
// busy, and no file but the signed one is written.
TEST(ControlSigningScript, HandlersOfTheViewersOwnEventsMayReenterTheControl)
{
    TempDir dir;
    // One page covered by the blank field: a click anywhere on the page (the control's middle)
    // lands on it.
    const std::string blank = MakeBlankFieldAt(dir.Path(), "0 0 595 842", "whole-page-field.pdf");
    const std::string unsignedBytes = ReadFile(blank);
    const std::string other = dir.Path() + "/other.pdf";
    WriteFile(other, unsignedBytes);
    const std::string pfx = RunCommandLine("base64 -w0 " + Quote(RsaPfx())).out;
    auto text = [](const std::string& s) { return "\"" + s + "\""; };
    auto method = [](const std::string& function, const std::string& args) {
        return "{\"object\":\"pdf\",\"function\":\"" + function + "\",\"args\":[" + args + "]}";
    };
    auto nested = [](const std::string& function, const std::string& args, const char* code) {
        return "{\"object\":\"pdf\",\"function\":\"" + function + "\",\"args\":[" + args +
               "],\"expect\":\"" + code + "\"}";
    };
    const std::string create =
        "= \"pdf\" {\"function\":\"@create\",\"progid\":\"PDFViewer.AxPDFViewer\","
        "\"name\":\"pdf\"}\n";
    const std::string activate = "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":"
                                 "\"p\",\"rect\":[0,0,800,600]}\n";
    const std::string leave = "! {\"function\":\"@close\",\"object\":\"pdf\"}\n"
                              "! {\"function\":\"@release\",\"object\":\"pdf\"}\n";
    auto advise = [](const std::string& answers) {
        return "! {\"function\":\"@advise\",\"object\":\"pdf\",\"iid\":"
               "\"{34F31DCD-108F-4A6B-BC30-BA6253075940}\",\"answers\":{" +
               answers + "}}\n";
    };
    // The signed document: the whole-page field signed through the control.
    const std::string signedBase = dir.Path() + "/signed.pdf";
    WriteFile(signedBase, unsignedBytes);
    {
        const ControlScriptResult r = RunControlScript(
            dir.Path(),
            "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,\"cmdline\":"
            "\"user\"}\n" +
                create + activate + "! " + method("SetSignCert", text(pfx) + ",\"pw\"") + "\n! " +
                method("OpenLocalFile", text(signedBase)) + "\n! " +
                method("SignField_Text", "\"Sig1\",\"Field signer\"") + "\n" + leave);
        ASSERT_EQ(0, r.code) << r.out;
    }
    const std::string signedBytes = ReadFile(signedBase);
    ASSERT_NE(unsignedBytes, signedBytes);

    const char* busy = "0x800700AA";
    enum class After { Unchanged, Signed, Removed };
    struct Reentry {
        const char* name;
        std::string calls;
        bool released;
    };
    // What the handler calls; the click's handler may change the document, the removal's not.
    auto reentries = [&](bool exclusive) {
        const char* ok = "0x00000000";
        return std::vector<Reentry>{
            {"close", nested("CloseFile", "", exclusive ? busy : ok), false},
            {"open", nested("OpenLocalFile", text(other), exclusive ? busy : ok), false},
            {"remove all", nested("RemoveAllSignatures", "", exclusive ? busy : "0x80070490"),
             false},
            {"sign",
             exclusive ? nested("SignFile_Invisible", "", busy)
                       : nested("SignField_Text", "\"Sig1\",\"Clicked\"", ok),
             false},
            {"deactivate", "{\"function\":\"@deactivate\",\"object\":\"pdf\"}", false},
            {"close and release",
             "{\"function\":\"@close\",\"object\":\"pdf\"},{\"function\":\"@release\","
             "\"object\":\"pdf\"}",
             true},
        };
    };
    struct Run {
        std::string file;
        After after;
        std::string title;
        std::string before;
    };
    std::vector<Run> runs;
    std::string script = "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,"
                         "\"cmdline\":\"user\"}\n";
    // How each event is raised: a drag or a click while placing (2, 3), a click on the blank
    // field (4), the removal from the signature's context menu (6, 7), and that removal inside
    // the click point's handler, raised as 3 is (9, no dispid: the handler right-clicks).
    const std::string bigSeal = RunCommandLine("convert -size 560x760 xc:red -units PixelsPerInch "
                                               "-density 96 png:- | base64 -w0")
                                    .out;
    auto raise = [&bigSeal](int event) -> std::string {
        const std::string mouse = "! {\"function\":\"@mouse\",\"page\":\"p\",";
        switch (event) {
        case 2:
            return "! {\"object\":\"pdf\",\"function\":\"DragToPlaceSignature\"}\n" + mouse +
                   "\"at\":[300,300],\"to\":[500,400]}\n";
        case 3:
            return "! {\"object\":\"pdf\",\"function\":\"ClickToPlaceSignature\"}\n" + mouse +
                   "\"at\":[400,350]}\n";
        case 4: return mouse + "\"at\":[400,350]}\n";
        case 8:
            // A seal placed by a click (which ends placing), then queued as a preview as large
            // as most of the page at its middle, and confirmed from the preview's menu.
            return "! {\"object\":\"pdf\",\"function\":\"ClickToPlaceSignature\",\"args\":[\"" +
                   bigSeal + "\"]}\n" + mouse + "\"at\":[400,350]}\n" +
                   "! {\"object\":\"pdf\",\"function\":\"AddSignaturePosition\",\"args\":[1,"
                   "297.0,421.0]}\n" +
                   mouse + "\"at\":[400,350],\"button\":\"right\",\"menu\":420}\n";
        default: return mouse + "\"at\":[400,350],\"button\":\"right\",\"menu\":426}\n";
        }
    };
    const std::string rightClickRemove = "{\"function\":\"@mouse\",\"page\":\"p\",\"at\":"
                                         "[400,350],\"button\":\"right\",\"menu\":426}";
    for (int event : {2, 3, 4, 8, 6, 7, 9}) {
        const bool removal = event == 6 || event == 7 || event == 9;
        for (const Reentry& re : reentries(removal)) {
            const std::string title = "event " + std::to_string(event) + ", " + re.name;
            const std::string copy = dir.Path() + "/run" + std::to_string(runs.size()) + ".pdf";
            const std::string& before = removal ? signedBytes : unsignedBytes;
            WriteFile(copy, before);
            // The removal goes through unless the page took the viewer away before it.
            const std::string name = re.name;
            const bool takesViewer = name == "deactivate" || name == "close and release";
            After after = After::Unchanged;
            if (!removal && name == "sign") after = After::Signed;
            if (event == 7 || ((event == 6 || event == 9) && !takesViewer)) after = After::Removed;
            runs.push_back({copy, after, title, before});
            const std::string calls = "{\"calls\":[" + re.calls + "]}";
            const std::string id = "\"" + std::to_string(event) + "\":";
            const std::string asked = "\"6\":{\"calls\":[" + re.calls + "],\"result\":true}";
            script += "## " + title + "\n" + create + activate + "! " +
                      method("SetSignCert", text(pfx) + ",\"pw\"") + "\n! " +
                      method("EnableRemoveSignature", "2") + "\n! " +
                      method("OpenLocalFile", text(copy)) + "\n" +
                      advise(!removal     ? id + calls
                             : event == 6 ? asked
                             : event == 9 ? "\"3\":{\"calls\":[" + rightClickRemove + "]}," + asked
                                          : "\"6\":{\"result\":true},\"7\":" + calls) +
                      (event == 9 ? raise(3) : raise(event)) +
                      "= true {\"function\":\"@wait\",\"event\":" +
                      std::to_string(event == 9 ? 6 : event) + ",\"count\":1,\"ms\":5000}\n" +
                      "! {\"function\":\"@events\"}\n" + (re.released ? "" : leave);
        }
    }
    // The ready event: the viewer it announces may be taken away at once (the activation then
    // fails, with the window it was to show), or given a document.
    for (const Reentry& re : reentries(false)) {
        const std::string name = re.name;
        if (name != "deactivate" && name != "close and release" && name != "open") continue;
        script += "## ready, " + name + "\n" + create +
                  advise("\"1\":{\"calls\":[" + re.calls + "]}") +
                  (name == "open" ? activate : activate.substr(2)) + (re.released ? "" : leave);
    }
    script += "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":false,"
              "\"cmdline\":\"user\"}\n";
    const ControlScriptResult r = RunControlScript(dir.Path(), script);
    ASSERT_EQ(0, r.code) << FailedSteps(r.out);
    EXPECT_EQ(std::string::npos, r.out.find("Sanitizer"));
    for (const Run& run : runs) {
        SCOPED_TRACE(run.title);
        const std::string now = ReadFile(run.file);
        const std::string report =
            RunCommandLine("pdfsig -nocert " + Quote(run.file) + " 2>&1").out;
        switch (run.after) {
        case After::Unchanged: EXPECT_TRUE(now == run.before); break;
        case After::Signed:
            EXPECT_NE(std::string::npos, report.find("Signature is Valid.")) << report;
            EXPECT_EQ(0, Shell("qpdf --check " + Quote(run.file)));
            break;
        case After::Removed:
            // Cut back to the blank field, after the "%%EOF" that ended it.
            EXPECT_EQ(0u, unsignedBytes.rfind(now, 0));
            EXPECT_NE(std::string::npos, report.find("is not signed")) << report;
            EXPECT_EQ(std::string::npos, report.find("Signature is Valid")) << report;
            EXPECT_EQ(0, Shell("qpdf --check " + Quote(run.file)));
            break;
        }
    }
    EXPECT_EQ(unsignedBytes, ReadFile(other));
}

} // namespace
} // namespace sign_test
