// The extended edition's scriptable object in-process, as a page meets it through the browser:
// its 34 methods and their argument checks, certificate selection on a copy of the profile of
// openssl-made certificates the run made (make-profile.sh: RSA from PKCS#12 files, SM2
// registered from their key containers), and signatures checked with openssl pkeyutl.
#include "platform/loader/LibLoader.h"
#include "platform/npapi/NPBrowser.h"
#include "platform/resources/Resources.h"
#include "platform/ui/Automation.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "tests/plugins/npapi/ScriptCalls.h"
#include "tests/support/Base64Text.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr char kMIMEType[] = "application/npZelvane.Quessa.x86";
// Compared as a whole with what the page gets for "CSPName", so these must match the provider
// names in the profile letter for letter.
constexpr char kRSAProvider[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char kSM2Provider[] = "ZELVANE SM2 CSP v1.0";
// Handed over as the password in several calls and then searched for in the trace. It has to be a
// string that nothing else would write there.
constexpr char kPassword[] = "Pa55-w0rd-never-traced";
// A message with characters outside ASCII: it is signed as its UTF-8 bytes.
constexpr char kMessage[] = "Pay 100 yuan to Zhang San, 付款一百元";

// Names are matched with their case. The first test asks the object for each of these, so a method
// that is added is covered only once it is listed here.
const char* const kMethodNames[] = {
    "SelectCertificate",
    "GetSignCertInfo",
    "SignMsgPKCS1",
    "SignMsgPKCS7",
    "SignMsgPKCS1_BySoftCert",
    "SignMsgPKCS7_BySoftCert",
    "VerifyMsgSignaturePKCS1",
    "VerifyMsgSignaturePKCS7Attached",
    "VerifyMsgSignaturePKCS7Detached",
    "SignFilePKCS1",
    "SignFilePKCS7Detached",
    "SignFilePKCS1_BySoftCert",
    "SignFilePKCS7Detached_BySoftCert",
    "VerifyFileSignaturePKCS1",
    "VerifyFileSignaturePKCS7Detached",
    "SelectEncryptCertificate",
    "GetEncryptCertInfo",
    "EncryptMsgCMSEnvelope",
    "EncryptMsgCMSEnvelope_ByCert",
    "DecryptMsgCMSEnvelope",
    "DecryptMsgCMSEnvelope_BySoftCert",
    "EncryptMsgCMSEnvelopeEx",
    "EncryptMsgCMSEnvelopeEx_ByCert",
    "DecryptMsgCMSEnvelopeEx",
    "DecryptMsgCMSEnvelopeEx_BySoftCert",
    "EncryptFileCMSEnvelope",
    "EncryptFileCMSEnvelope_ByCert",
    "DecryptFileCMSEnvelope",
    "DecryptFileCMSEnvelope_BySoftCert",
    "EncryptFileCMSEnvelopeEx",
    "EncryptFileCMSEnvelopeEx_ByCert",
    "DecryptFileCMSEnvelopeEx",
    "DecryptFileCMSEnvelopeEx_BySoftCert",
    "GetLastErrorDesc",
};

// Any exit status but 0, and a command that could not be started, count as failure.
bool Shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// The arguments reach the shell unquoted, so paths must not contain spaces or shell characters.
// What openssl prints is thrown away; its exit status is the answer.
bool Openssl(const std::string& args)
{
    return Shell("openssl " + args + " >/dev/null 2>&1");
}

// The suite shares one loaded plug-in and one profile copy. Page elements are made per case, and
// the queue of prepared dialog answers, which is shared by the process, is emptied around each
// case.
class QuessaPluginTest : public ::testing::Test {
protected:
    // The environment is set before the plug-in is loaded, so that it starts on the temporary
    // profile with English texts. Here the temporary folder is the profile itself, and the tests'
    // own files lie beside it.
    static void SetUpTestSuite()
    {
        s_home = new TempDir;
        setenv("ZELVANE_HOME", s_home->Path().c_str(), 1);
        setenv("LC_ALL", "C", 1);
        // Everything traced, into a file of the profile's.
        setenv("ZELVANE_TRACE", "0xF", 1);
        setenv("ZELVANE_TRACE_FILE", (s_home->Path() + "/trace.log").c_str(), 1);
        MakeProfile();
        // A failed assertion inside MakeProfile leaves only that function, so the failure has to
        // be looked for here. Without the check the plug-in would be loaded on an empty profile.
        if (::testing::Test::HasFatalFailure()) return;
        s_browser = new NPBrowser;
        std::string error;
        ASSERT_TRUE(s_browser->Load(ZELVANE_NPAPI_PLUGIN, error)) << error;
        ASSERT_EQ(NPERR_NO_ERROR, s_browser->Initialize());
    }
    static void TearDownTestSuite()
    {
        // The shut-down comes first because it needs the browser, and the folder goes last because
        // the trace file is in it. A null s_browser means that the setup stopped early.
        if (s_browser != nullptr) ExpectShutDownClean(*s_browser);
        delete s_browser;
        delete s_home;
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, s_browser);
        // An answer left in the queue would be given to the first dialog of this case and choose a
        // certificate nobody asked for.
        ClearAutomationAnswers();
    }

    static std::string Path(const std::string& name) { return s_home->Path() + "/" + name; }

    // The profile the run made once (make-profile.sh), copied so no case sees another's changes.
    static void MakeProfile()
    {
        std::error_code ec;
        std::filesystem::copy(ZELVANE_QUESSA_PROFILE, s_home->Path(),
                              std::filesystem::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ZELVANE_QUESSA_PROFILE << ": " << ec.message();
    }

    using Element = PageElement;
    Element NewElement() { return m_page.New(); }
    void TearDown() override
    {
        // Elements are closed while the shared browser still runs.
        m_page.CloseAll();
        ClearAutomationAnswers();
    }

    static Outcome Call(const Element& e, const std::string& method, const std::vector<Arg>& args)
    {
        return CallScript(e.instance, e.object, method, args);
    }
    static std::string Text(const Element& e, const std::string& method,
                            const std::vector<Arg>& args)
    {
        // For calls that must succeed with a text. The type is checked as well, so a null or a
        // Bool does not pass for an empty string.
        Outcome o = Call(e, method, args);
        EXPECT_TRUE(o.ok) << method;
        EXPECT_EQ(NPVariantType_String, o.type) << method;
        return o.text;
    }
    static bool SelectSigner(const Element& e, const std::string& subject,
                             const std::string& issuer = "", const std::string& serial = "")
    {
        // The answer must be a Bool even if the selection fails. The result is true only when the
        // call went through and the Bool was true, and left-out filters are passed as empty
        // strings.
        Outcome o = Call(e, "SelectCertificate", {subject, issuer, serial});
        EXPECT_EQ(NPVariantType_Bool, o.type);
        return o.ok && o.flag;
    }
    static std::string LastErrorLine(const Element& e)
    {
        // The description is a text, a newline and the code, as in "Certificate is not
        // ready.\n(0xa0072001)". Cutting after the last newline gives "(0xa0072001)" in any
        // language and for texts of several lines. Asking does not change the code, so it can be
        // read repeatedly.
        const std::string desc = Text(e, "GetLastErrorDesc", {});
        const size_t at = desc.rfind('\n');
        return at == std::string::npos ? desc : desc.substr(at + 1);
    }
    // Whether openssl accepts the Base64 signature of kMessage under the certificate's key:
    // RSA over the digest named, SM2 over the message itself with the default identity.
    static bool OpensslVerifies(const std::string& base64, const std::string& cert,
                                const std::string& digest, bool sm2)
    {
        // The files are written again by each call, so two checks must not run at once in the same
        // folder.
        const std::string msg = Path("message.txt"), sig = Path("signature.bin");
        WriteFile(msg, kMessage);
        WriteFile(sig, FromBase64(base64));
        // -rawin lets openssl hash the message itself, since an SM2 digest also covers the
        // signer's identity and public key and a plain hash of the message would not verify. The
        // digest argument is not used on this path.
        if (sm2)
            return Openssl("pkeyutl -verify -certin -inkey " + Path(cert + ".pem") +
                           " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + msg +
                           " -sigfile " + sig);
        const std::string hash = Path("message.hash");
        // The digest is made in a step of its own, and pkeyutl then compares it with the one
        // inside the signature; the digest option must name the same hash. A command that fails
        // for another reason also gives false, so the tests pair each expected refusal with a
        // signature that verifies.
        return Openssl("dgst -" + digest + " -binary -out " + hash + " " + msg) &&
               Openssl("pkeyutl -verify -certin -inkey " + Path(cert + ".pem") + " -in " + hash +
                       " -sigfile " + sig + " -pkeyopt digest:" + digest);
    }

    static inline TempDir* s_home = nullptr;
    static inline NPBrowser* s_browser = nullptr;
    // Initialised with each case's fixture object, after the suite's setup has set s_browser.
    PageElements m_page{s_browser, kMIMEType};
};

TEST_F(QuessaPluginTest, TheThirtyFourMethodsAndNoProperty)
{
    const Element e = NewElement();
    // Asks through the browser's own lookup, by identifier, as a page's script would.
    for (const char* name : kMethodNames) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(
            NPBrowser::HasMethod(e.instance, e.object, NPBrowser::GetStringIdentifier(name)));
    }
    // A name one letter off in case is no method: the call fails and leaves the result alone.
    EXPECT_FALSE(
        NPBrowser::HasMethod(e.instance, e.object, NPBrowser::GetStringIdentifier("signMsgPKCS7")));
    const Outcome o = Call(e, "signMsgPKCS7", {"data", "SHA-256", true});
    EXPECT_FALSE(o.ok);
    // Void is what the result held before the call. The known methods set a null or a false when
    // they refuse, so this tells an unknown name from a refused argument list.
    EXPECT_EQ(NPVariantType_Void, o.type);
    // A method name must not answer as a property too.
    EXPECT_FALSE(NPBrowser::HasProperty(e.instance, e.object,
                                        NPBrowser::GetStringIdentifier("SignMsgPKCS1")));
    // Before any operation the last code is 0.
    EXPECT_EQ("(0x00000000)", LastErrorLine(e));
}

// Argument lists the handlers refuse: the agent is never called, so its last code stays.
TEST_F(QuessaPluginTest, RefusedArgumentListsLeaveTheAgentAlone)
{
    const Element e = NewElement();
    // This list is well formed but no certificate is selected, so the agent fails with a known
    // code. That code is the marker for the rows below: a row that reached the agent would be
    // likely to replace it.
    EXPECT_FALSE(Call(e, "SignMsgPKCS1", {"data", "SHA-256"}).ok);
    ASSERT_EQ("(0xa0072001)", LastErrorLine(e));

    // Methods that answer yes or no refuse with false, those that answer with a text refuse with
    // null, so each row names the type it expects.
    struct Row {
        const char* what;
        const char* method;
        std::vector<Arg> args;
        NPVariantType resultType;
    };
    // The rows cover wrong counts and wrong types. Types are not converted: neither 1 nor "true"
    // is taken for a Bool, and a number is not taken for a string.
    const Row rows[] = {
        {"two filters", "SelectCertificate", {"a", "b"}, NPVariantType_Bool},
        {"a number as filter", "SelectCertificate", {"a", "b", 3}, NPVariantType_Bool},
        {"a Bool as info type", "GetSignCertInfo", {true}, NPVariantType_Null},
        {"three arguments", "SignMsgPKCS1", {"a", "SHA-256", "x"}, NPVariantType_Null},
        {"two arguments", "SignMsgPKCS7", {"a", "SHA-256"}, NPVariantType_Null},
        {"a string for the flag", "SignMsgPKCS7", {"a", "SHA-256", "true"}, NPVariantType_Null},
        {"a number for the flag", "SignMsgPKCS7", {"a", "SHA-256", 1}, NPVariantType_Null},
        {"a number for the sixth",
         "SignMsgPKCS7_BySoftCert",
         {"f", kPassword, "RSA", "a", "SHA-256", 1},
         NPVariantType_Null},
        {"a Bool for the signature",
         "VerifyMsgSignaturePKCS7Attached",
         {true, "RSA"},
         NPVariantType_Bool},
        {"a number for the algorithm",
         "EncryptFileCMSEnvelope",
         {"in", 2, "out"},
         NPVariantType_Bool},
        {"no info type", "GetEncryptCertInfo", {}, NPVariantType_Null},
        {"an argument", "GetLastErrorDesc", {"x"}, NPVariantType_Null},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome o = Call(e, row.method, row.args);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(row.resultType, o.type);
        EXPECT_FALSE(o.flag);
        // The marker is still there, so the list was refused before the agent was called.
        EXPECT_EQ("(0xa0072001)", LastErrorLine(e));
    }
    // A Bool in the sixth place passes the check and reaches the agent.
    const Outcome accepted =
        Call(e, "SignMsgPKCS7_BySoftCert", {"f", kPassword, "RSA", "a", "SHA-256", true});
    EXPECT_FALSE(accepted.ok);
    EXPECT_NE("(0xa0072001)", LastErrorLine(e));

    // Arguments that pass reach the agent (here a source file that is not there); the step
    // texts name each argument, with the few names these handlers have always written.
    EXPECT_FALSE(Call(e, "SignMsgPKCS1", {"data", ""}).ok);
    // No in.txt exists, so the call fails on the source file, after each argument has been
    // converted and traced.
    EXPECT_FALSE(Call(e, "VerifyFileSignaturePKCS1", {"sig", "RSA", "in.txt", "SHA-1", "cert"}).ok);
    EXPECT_EQ("(0x80070002)", LastErrorLine(e));
    EXPECT_FALSE(
        Call(e, "EncryptFileCMSEnvelopeEx_ByCert", {"cert", "SM2", "in.txt", "SM4", "out.p7"}).ok);
    EXPECT_FALSE(Call(e, "DecryptFileCMSEnvelopeEx_BySoftCert",
                      {"key.sm2", kPassword, "in.p7", "SM2", "out.txt"})
                     .ok);

    const std::string trace = ReadFile(s_home->Path() + "/trace.log");
    // Searched for exactly as written, odd spellings included, so a corrected word in a handler's
    // step text fails here. The first entry ends in a newline, which pins a line that names no
    // argument after the step.
    for (const char* step : {
             "npSignMsgPKCS1 - ConverNPStringtoNULLEndString\n",
             "npSignMsgPKCS1 - UTF8ToUTF16 - Hash algorithm",
             "npSignMsgPKCS1 - ConverNPStringtoNULLEndString - SourceData",
             "npVerifyFileSignaturePKCS1 - ConverNPStringtoNULLEndString - Source file",
             "npVerifyFileSignaturePKCS1 - UTF8ToUTF16 - Signature file",
             "npEncryptFileCMSEnvelopeEx_ByCert - ConverNPStringtoNULLEndString - Enctypt "
             "algorithm",
             "npEncryptFileCMSEnvelopeEx_ByCert - UTF8ToUTF16 - Encrypt algorithm",
             "[npFileSigning(",
             "[npFileEncryption(",
             "npEncryptFileCMSEnvelopeEx_ByCert - m_objCryptoAgent.EncryptFileCMSEnvelope_ByCert "
             "[Reason:FAILED(hResult)]",
             "npDecryptFileCMSEnvelopeEx_BySoftCert - UTF8ToUTF16 - SMFile Cert Password",
         }) {
        SCOPED_TRACE(step);
        EXPECT_NE(std::string::npos, trace.find(step));
    }
    // The traced reason is the text of the condition itself. Its spacing counts, as in
    // "(args[0])|| ", and so does the way a handler writes its type checks: two styles occur in
    // these handlers.
    for (const char* condition : {
             "[Reason:3 != argCount || !NPVARIANT_IS_STRING(args[0]) || "
             "!NPVARIANT_IS_STRING(args[1]) || !NPVARIANT_IS_STRING(args[2])]",
             "[Reason:2 != argCount || !NPVARIANT_IS_STRING(args[0])|| "
             "!NPVARIANT_IS_STRING(args[1])]",
             "[Reason:3 != argCount || !NPVARIANT_IS_STRING(args[0])|| "
             "!NPVARIANT_IS_STRING(args[1])|| !NPVARIANT_IS_BOOLEAN(args[2])]",
             "[Reason:6 != argCount || NPVariantType_String != args[0].type || "
             "NPVariantType_String != args[1].type || NPVariantType_String != args[2].type || "
             "NPVariantType_String != args[3].type || NPVariantType_String != args[4].type || "
             "!NPVARIANT_IS_BOOLEAN(args[5])]",
             "[Reason:3 != argCount || NPVariantType_String != args[0].type || "
             "NPVariantType_String != args[1].type || NPVariantType_String != args[2].type]",
             "npGetLastErrorDesc - Check parameters. [Reason:0 != argCount]",
             "npSignMsgPKCS7 - Check parameter [Reason:",
         }) {
        SCOPED_TRACE(condition);
        EXPECT_NE(std::string::npos, trace.find(condition));
    }
    EXPECT_NE(std::string::npos,
              trace.find("npSignMsgPKCS7_BySoftCert - m_objCryptoAgent.SignMsgPKCS7_BySoftCert"));
    EXPECT_NE(std::string::npos, trace.find("npSignMsgPKCS7_BySoftCert - UTF8ToUTF16 - HashAlg"));
    // The password was passed in a refused list, in an accepted one and to a file decryption, so
    // its absence covers both sides of the argument check.
    EXPECT_EQ(std::string::npos, trace.find(kPassword));
}

TEST_F(QuessaPluginTest, SelectsTheSigningCertificate)
{
    const Element e = NewElement();
    // Each row fills in one filter and leaves the others empty, which then do not restrict the
    // choice. The CN asked for afterwards shows which certificate was taken.
    struct Row {
        const char* what;
        std::string subject, issuer, serial;
        const char* cn;
    };
    // The row with the NUL gives its length because a plain literal would end at the NUL: 19
    // characters of name, the NUL and " A" make 22.
    const Row rows[] = {
        {"by subject", "Quessa RSA Signer A", "", "", "Quessa RSA Signer A"},
        // The page's string arrives cut at a NUL inside it.
        {"by subject with a NUL", std::string("Quessa RSA Signer B\0 A", 22), "", "",
         "Quessa RSA Signer B"},
        {"by issuer", "", "Quessa Other CA", "", "Quessa RSA Signer B"},
        {"by serial", "", "", "0A1B2C", "Quessa RSA Signer A"},
        {"by serial in lower case", "", "", "0a1b2c", "Quessa RSA Signer A"},
        {"an SM2 certificate", "Quessa SM2 Signer", "", "", "Quessa SM2 Signer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // An assertion, because after a failed selection the question below would say nothing
        // about this row.
        ASSERT_TRUE(SelectSigner(e, row.subject, row.issuer, row.serial));
        EXPECT_EQ(row.cn, Text(e, "GetSignCertInfo", {"SubjectCN"}));
    }
    // Not hex: refused before any store is opened, and nothing stays selected.
    EXPECT_FALSE(SelectSigner(e, "", "", "0A1B2G"));
    EXPECT_EQ("(0x80070057)", LastErrorLine(e));
    EXPECT_FALSE(Call(e, "GetSignCertInfo", {"SubjectCN"}).ok);
    EXPECT_EQ("(0xa0072001)", LastErrorLine(e));
    // Nothing found: 0xA0071001, and the earlier choice is gone.
    ASSERT_TRUE(SelectSigner(e, "Quessa RSA Signer A"));
    EXPECT_FALSE(SelectSigner(e, "Nobody At All"));
    EXPECT_EQ("(0xa0071001)", LastErrorLine(e));
    // The failed search cleared the choice made before it, so signing reports a missing
    // certificate and does not quietly use signer A.
    EXPECT_FALSE(Call(e, "SignMsgPKCS1", {kMessage, "SHA-256"}).ok);
    EXPECT_EQ("(0xa0072001)", LastErrorLine(e));
    // The encryption certificate has no signing usage: never offered here.
    EXPECT_FALSE(SelectSigner(e, "Quessa RSA Recipient"));

    // Two match: the dialog asks, and the user's row is the choice (rows by name).
    QueueAutomationAnswer(IDD_SELECT_CERTIFICATE, {ChooseRow(1), PressButton(IDOK)});
    ASSERT_TRUE(SelectSigner(e, "Quessa RSA Signer"));
    EXPECT_EQ("Quessa RSA Signer B", Text(e, "GetSignCertInfo", {"SubjectCN"}));
    // An empty queue proves that the dialog was really shown and took the answer.
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    // Nobody answers: the dialog is cancelled.
    EXPECT_FALSE(SelectSigner(e, "Quessa RSA Signer"));
    EXPECT_EQ("(0xa0071002)", LastErrorLine(e));
}

TEST_F(QuessaPluginTest, AnswersAboutTheSigningCertificate)
{
    const Element e = NewElement();
    // Asked before any selection, even a valid type gives the code for a missing certificate.
    EXPECT_FALSE(Call(e, "GetSignCertInfo", {"CertType"}).ok);
    EXPECT_EQ("(0xa0072001)", LastErrorLine(e));

    ASSERT_TRUE(SelectSigner(e, "Quessa RSA Signer B"));
    // Type names are matched without regard to case, as the last two rows show, while the answers
    // keep their own spelling.
    struct Row {
        const char* type;
        std::string answer;
    };
    const Row rows[] = {
        {"SubjectDN", "CN=Quessa RSA Signer B"},
        {"SubjectCN", "Quessa RSA Signer B"},
        {"IssuerDN", "CN=Quessa Other CA"},
        // The DER serial number is the two bytes 00 C3.
        {"SerialNumber", "00c3"},
        {"CSPName", kRSAProvider},
        {"CertType", "RSA"},
        {"certtype", "RSA"},
        {"SUBJECTCN", "Quessa RSA Signer B"},
    };
    // The serial number comes back as all its DER bytes in lower-case hex. C3 has its top bit set,
    // so DER puts a 00 in front to keep it positive, and the answer is "00c3" and not "c3".
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(row.answer, Text(e, "GetSignCertInfo", {row.type}));
    }
    // A certificate is selected here, so these refusals are about the type alone, and the code
    // differs from that of a missing selection.
    for (const char* refused : {"Email", "CertContent", ""}) {
        SCOPED_TRACE(refused);
        const Outcome o = Call(e, "GetSignCertInfo", {refused});
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(NPVariantType_Null, o.type);
        EXPECT_EQ("(0x80070057)", LastErrorLine(e));
    }
    // A new selection replaces the RSA one, and both the type and the provider follow it.
    ASSERT_TRUE(SelectSigner(e, "Quessa SM2 Signer"));
    EXPECT_EQ("SM2", Text(e, "GetSignCertInfo", {"CertType"}));
    EXPECT_EQ(kSM2Provider, Text(e, "GetSignCertInfo", {"CSPName"}));
}

TEST_F(QuessaPluginTest, SignsWithRSAAsOpensslVerifies)
{
    const Element e = NewElement();
    ASSERT_TRUE(SelectSigner(e, "Quessa RSA Signer A"));
    // The name a page uses next to the one openssl knows; the row in lower case shows that letter
    // case does not matter.
    struct Row {
        const char* name;
        const char* digest;
    };
    const Row rows[] = {
        {"SHA-1", "sha1"}, {"SHA-256", "sha256"}, {"sha-384", "sha384"}, {"SHA-512", "sha512"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string signature = Text(e, "SignMsgPKCS1", {kMessage, row.name});
        // 256 bytes of a 2048-bit key, one line.
        EXPECT_EQ(344u, signature.size());
        EXPECT_EQ(std::string::npos, signature.find('\n'));
        EXPECT_TRUE(OpensslVerifies(signature, "rsa-a", row.digest, false));
        // The same signature must fail under another certificate's key, which shows that the check
        // depends on the key.
        EXPECT_FALSE(OpensslVerifies(signature, "rsa-b", row.digest, false));
    }
    // An empty hash name, an unsupported one and an empty message are told apart from success
    // here, and the unsupported hash has a code of its own. The certificate stays selected, so
    // none of them fails for want of one.
    EXPECT_FALSE(Call(e, "SignMsgPKCS1", {kMessage, ""}).ok);
    EXPECT_EQ("(0x80070057)", LastErrorLine(e));
    EXPECT_FALSE(Call(e, "SignMsgPKCS1", {kMessage, "MD5"}).ok);
    EXPECT_EQ("(0xa0072020)", LastErrorLine(e));
    EXPECT_FALSE(Call(e, "SignMsgPKCS1", {"", "SHA-256"}).ok);
    EXPECT_EQ("(0x80070057)", LastErrorLine(e));
}

TEST_F(QuessaPluginTest, SignsWithSM2AsOpensslVerifies)
{
    const Element e = NewElement();
    ASSERT_TRUE(SelectSigner(e, "Quessa SM2 Signer"));
    // The hash name is not consulted: SM3 always.
    for (const char* hash : {"", "MD5", "SHA-256"}) {
        SCOPED_TRACE(hash);
        const std::string signature = Text(e, "SignMsgPKCS1", {kMessage, hash});
        const std::string der = FromBase64(signature);
        // A DER sequence of two integers. Each takes 2 bytes of header and 32 or 33 of value, the
        // 33rd being a zero before a high top bit; with the outer header that is 2 + 34 + 34 = 70
        // up to 2 + 35 + 35 = 72.
        EXPECT_GE(der.size(), 70u);
        EXPECT_LE(der.size(), 72u);
        EXPECT_EQ('\x30', der[0]);
        EXPECT_TRUE(OpensslVerifies(signature, "sm2-sign", "", true));
        // The other SM2 certificate has a different key, so it must reject the signature.
        EXPECT_FALSE(OpensslVerifies(signature, "sm2-enc", "", true));
    }
}

TEST_F(QuessaPluginTest, SelectsTheEncryptionCertificate)
{
    const Element e = NewElement();
    // In MY and in ADDRESSBOOK, offered once: no dialog is needed.
    const std::string subject =
        Text(e, "SelectEncryptCertificate", {"Quessa RSA Recipient", "", ""});
    // This method answers with the subject name, not with a Bool as the signing selection does, so
    // a failure further down is a null.
    EXPECT_NE(std::string::npos, subject.find("CN=Quessa RSA Recipient"));
    EXPECT_EQ("RSA", Text(e, "GetEncryptCertInfo", {"CertType"}));
    EXPECT_EQ("2001", Text(e, "GetEncryptCertInfo", {"serialnumber"}));
    EXPECT_EQ("Quessa RSA Recipient", Text(e, "GetEncryptCertInfo", {"SubjectCN"}));

    const Outcome none = Call(e, "SelectEncryptCertificate", {"Nobody At All", "", ""});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(NPVariantType_Null, none.type);
    EXPECT_EQ("(0xa0071001)", LastErrorLine(e));
    // The failed search dropped the recipient chosen before, just as it does for the signing
    // certificate.
    EXPECT_FALSE(Call(e, "GetEncryptCertInfo", {"CertType"}).ok);
    EXPECT_EQ("(0xa0072001)", LastErrorLine(e));

    // Subject and issuer are given together, and the certificate must match both.
    Text(e, "SelectEncryptCertificate", {"Quessa SM2 Recipient", "Quessa SM2 CA", ""});
    EXPECT_EQ("SM2", Text(e, "GetEncryptCertInfo", {"CertType"}));
    // A signing-only certificate is not offered for encryption.
    EXPECT_FALSE(Call(e, "SelectEncryptCertificate", {"Quessa RSA Signer A", "", ""}).ok);
}

TEST_F(QuessaPluginTest, DescribesTheLastErrorInTheUsersLanguage)
{
    const Element e = NewElement();
    // Fails for want of a certificate, which leaves a code the plug-in has its own text for in
    // both languages.
    EXPECT_FALSE(Call(e, "SignMsgPKCS1", {kMessage, "SHA-256"}).ok);
    EXPECT_EQ("Certificate is not ready.\n(0xa0072001)", Text(e, "GetLastErrorDesc", {}));
    // The language is looked up at each question: the same stored code is described in Chinese
    // without another operation. LC_ALL is set back before anything is compared, as the
    // environment is shared with the cases that follow and they expect English.
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    const std::string chinese = Text(e, "GetLastErrorDesc", {});
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ("证书没有准备好\n(0xa0072001)", chinese);
    // The plug-in's own wording, and a code it has no text for (the main edition's 0x1009).
    ASSERT_TRUE(SelectSigner(e, "Quessa RSA Signer A"));
    EXPECT_FALSE(Call(e, "SignMsgPKCS1", {kMessage, "MD5"}).ok);
    EXPECT_EQ("Invalid hash algorithm.\n(0xa0072020)", Text(e, "GetLastErrorDesc", {}));
    // A system code: the system's text.
    EXPECT_FALSE(Call(e, "GetSignCertInfo", {""}).ok);
    const std::string system = Text(e, "GetLastErrorDesc", {});
    // The system's wording is not fixed here. It is enough that some text stands before the 13
    // characters of newline and code.
    EXPECT_GT(system.size(), std::string("\n(0x80070057)").size());
    EXPECT_EQ("\n(0x80070057)", system.substr(system.rfind('\n')));
    // After a success: code 0 with its system text.
    ASSERT_TRUE(SelectSigner(e, "Quessa RSA Signer A"));
    const std::string success = Text(e, "GetLastErrorDesc", {});
    EXPECT_EQ("\n(0x00000000)", success.substr(success.rfind('\n')));
}

// The string table as the library carries it: 37 codes, in the plug-in's own words, and no
// fallback texts.
TEST_F(QuessaPluginTest, TheLibrarysStringTable)
{
    const std::string path = ZELVANE_NPAPI_PLUGIN;
    // Widens the path byte by byte, which is right for ASCII paths only. The library is already
    // loaded by the browser; this call takes a handle of its own, given back at the end.
    HMODULE hModule = LoadLibraryW(std::u16string(path.begin(), path.end()).c_str());
    ASSERT_NE(nullptr, hModule);
    // A null text means that the table must have no entry for the code.
    struct Row {
        UINT id;
        LANGID language;
        const char16_t* text;
    };
    // The texts are compared character for character, so they stand here exactly as the table
    // spells them.
    const Row rows[] = {
        {0x1001, LANG_ENGLISH_US, u"There is no available certificate in store."},
        {0x1001, LANG_CHINESE_SIMPLIFIED, u"证书库中没有可用的证书"},
        {0x1042, LANG_ENGLISH_US, u"PKCS7 singature decode failed."},
        {0x1104, LANG_ENGLISH_US, u"Invalid PKCS7 singature format."},
        {0x1107, LANG_ENGLISH_US, u"Sing failed."},
        {0x2021, LANG_ENGLISH_US, u"Invalid certificate usage."},
        {0x2021, LANG_CHINESE_SIMPLIFIED, u"无效的证书用法"},
        {0x2401, LANG_CHINESE_SIMPLIFIED, u"无效的密钥算法"},
        {0x1009, LANG_ENGLISH_US, nullptr},
        {0x19FF, LANG_ENGLISH_US, nullptr},
        {0xFFFF, LANG_ENGLISH_US, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const LPCWSTR text = FindModuleResourceString(hModule, row.id, row.language);
        // A missing entry is turned into an empty string, so the comparison fails normally;
        // building a string from a null pointer would be undefined.
        if (row.text == nullptr)
            EXPECT_EQ(nullptr, text);
        else
            EXPECT_EQ(std::u16string(row.text), std::u16string(text != nullptr ? text : u""));
    }
    FreeLibrary(hModule);
}

// The algorithm tables are the process's: one element gone, another signs with SM2 on.
TEST_F(QuessaPluginTest, TwoElementsOneGone)
{
    // Both elements sign with SM2 before or after the first is closed, so tables torn down along
    // with one element would break the second signature.
    const Element first = NewElement();
    const Element second = NewElement();
    ASSERT_TRUE(SelectSigner(first, "Quessa SM2 Signer"));
    ASSERT_TRUE(SelectSigner(second, "Quessa SM2 Signer"));
    EXPECT_TRUE(OpensslVerifies(Text(first, "SignMsgPKCS1", {kMessage, ""}), "sm2-sign", "", true));
    // Elements are counted from 0 in the order they were made, so this closes the first.
    EXPECT_EQ(NPERR_NO_ERROR, m_page.Close(0));
    EXPECT_TRUE(
        OpensslVerifies(Text(second, "SignMsgPKCS1", {kMessage, ""}), "sm2-sign", "", true));
    // Each element has its own selection.
    const Element third = NewElement();
    // Nothing was selected in this one. That signing fails although the second element still has
    // its signer shows that selections are not shared.
    EXPECT_FALSE(Call(third, "SignMsgPKCS1", {kMessage, ""}).ok);
}

} // namespace
