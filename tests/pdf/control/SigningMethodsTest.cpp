// The control's signer and signing methods over a document window of the test's own: signers
// from PKCS#12 files and the page, hash signing checked by openssl, signatures written into the
// document (pdfsig, qpdf, openssl), the file replaced and the window reloaded after every
// signing, removal back to the original bytes, and the viewer's own removal under the policy.
#include "pdf/control/SigningMethods.h"

#include "pdf/control/PluginEvents.h"
#include "pdf/engine/SigPos.h"
#include "pdf/signing/PKCS7Signer.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/ui/Automation.h"
#include "tests/pdf/signing/SignFixtures.h"
#include "tests/pdf/signing/SigningWindow.h"
#include "tests/support/GdiPlusFixture.h"

#include <filesystem>
#include <regex>
#include <sys/stat.h>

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

TEST_F(SigningMethodsTest, ExternalAnswersAreCheckedBeforeTheyAreEmbedded)
{
    Open(MakeClassic(m_dir.Path()));
    PKCS7Signer* pageKey = nullptr;
    Vec<SigPos*> none;
    ControlSigning page = m_c;
    page.signer = &pageKey;
    page.positions = &none;
    ASSERT_EQ(VELM_OK, SetSignCert(&page, Base64Of(RsaPfx()).c_str(), u"pw"));
    g_pageSigner = &page;
    g_PluginCallbackTable.pfnFireEventSignHash = PageSignsHash;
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
    delete pageKey;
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

TEST_F(SigningMethodsTest, ViewerRemovalAsksThePageUnderPolicyTwo)
{
    Open(MakeClassic(m_dir.Path()));
    const std::string original = ReadFile(m_path);
    ASSERT_EQ(VELM_OK, UseRsaKey());
    ASSERT_EQ(VELM_OK, SignFile_Invisible(&m_c));
    const std::string signedBytes = ReadFile(m_path);
    RemovalHost host;
    m_win->hostObject = static_cast<PluginEventHost*>(&host);
    g_PluginCallbackTable.pfnSlot5 = reinterpret_cast<void*>(&AnswerPreRemove);
    g_PluginCallbackTable.pfnSlot6 = reinterpret_cast<void*>(&NoteRemoved);
    g_removed.clear();
    g_authorise = FALSE;
    PluginDefaultHandler_OnRemoveSignature(m_win, VerifiedLastSignature());
    EXPECT_EQ(signedBytes, ReadFile(m_path));
    EXPECT_TRUE(g_removed.empty());
    g_authorise = TRUE;
    PluginDefaultHandler_OnRemoveSignature(m_win, VerifiedLastSignature());
    EXPECT_EQ(0u, original.find(ReadFile(m_path).substr(0, 4)));
    EXPECT_EQ(std::string::npos, ReadFile(m_path).find("/ByteRange"));
    ASSERT_EQ(5u, g_removed.size());
    EXPECT_NE(std::u16string::npos, g_removed[0].find(u"CN="));
    EXPECT_EQ(u"RSA", g_removed[3]);
    EXPECT_FALSE(g_removed[4].empty());
}

// Policy 1: the user proves they hold the signer's key. Its certificate in the user's store (one
// match, no choice to make) signs fresh bytes and the signature is removed; without it in the
// store nothing is, and a warning box tells the user (0x800704DC).
TEST_F(SigningMethodsTest, ViewerRemovalUnderPolicyOneWantsTheSignersKey)
{
    const char* home = std::getenv("ZELVANE_HOME");
    const std::string savedHome = home != nullptr ? home : "";
    const std::string ourHome = m_dir.Path() + "/home";
    setenv("ZELVANE_HOME", ourHome.c_str(), 1);
    ASSERT_EQ(0, Shell("ZELVANE_PFX_PASSWORD=pw " ZELVANE_STORE_PROGRAM " import-pfx " +
                       Quote(RsaPfx())));
    Open(MakeClassic(m_dir.Path()));
    const std::string original = ReadFile(m_path);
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

    // The certificate gone from the store: no proof, nothing removed, the box tells why.
    ASSERT_EQ(VELM_OK, SignFile_Invisible(&m_c));
    const std::string signedBytes = ReadFile(m_path);
    const std::string thumbprint =
        RunCommandLine("openssl pkcs12 -in " + Quote(RsaPfx()) +
                       " -passin pass:pw -nokeys -clcerts | openssl x509 -noout -fingerprint "
                       "-sha1 | sed 's/.*=//; s/://g'")
            .out;
    ASSERT_EQ(0, Shell(ZELVANE_STORE_PROGRAM " delete MY " + thumbprint.substr(0, 40)));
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
    if (home != nullptr)
        setenv("ZELVANE_HOME", savedHome.c_str(), 1);
    else
        unsetenv("ZELVANE_HOME");
    (void)original;
}

} // namespace
} // namespace sign_test
