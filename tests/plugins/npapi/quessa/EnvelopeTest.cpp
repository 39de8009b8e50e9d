// The extended edition's message and file envelopes, as a page calls them through the browser,
// on a copy of the profile make-profile.sh makes once per run. RSA envelopes are checked with
// `openssl cms`, both ways; the session keys of SM2 envelopes with `openssl pkeyutl -decrypt`
// and their content with `openssl enc -d -sm4-cbc`.
#include "platform/npapi/NPBrowser.h"
#include "platform/ui/Automation.h"
#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/DataEncryption.h"
#include "tests/plugins/npapi/ScriptCalls.h"
#include "tests/support/Base64Text.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kMIMEType[] = "application/npZelvane.Quessa.x86";
// Mixes ASCII with five Chinese characters of three UTF-8 bytes each, so length and character
// count differ: 32 characters are 42 bytes. The comparisons with kMessage are on those bytes.
constexpr char kMessage[] = "Pay 100 yuan to Zhang San, 付款一百元";
// Must be the password rsa-enc.p12 was made with. The trace is searched for it too, so it must not
// be a word the trace could contain for another reason.
constexpr char kPfxPassword[] = "pfx-pass";

// True only for exit status 0. A command that could not be started counts as failed as well.
bool Shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// The arguments are pasted into a shell line without quoting, so paths must be free of spaces and
// shell characters. The output is discarded: callers learn the result from the exit status and the
// files written.
bool Openssl(const std::string& args)
{
    return Shell("openssl " + args + " >/dev/null 2>&1");
}

// Drops the newline an editor or echo leaves behind, which would otherwise become part of the PIN.
// Text without a newline is returned whole, since find then gives npos.
std::string FirstLine(const std::string& path)
{
    const std::string text = ReadFile(path);
    return text.substr(0, text.find('\n'));
}

// SM2Cipher { x, y, hash, ciphertext } of a raw x1 || y1 || C2 || C3, written here for OpenSSL.
std::string DerOfRaw(const std::string& raw)
{
    // Writes the one-byte form of a DER length, so a value must stay below 128 bytes. An INTEGER
    // whose first byte is 0x80 or more would read as negative; a zero byte in front keeps it
    // positive and makes a 32-byte coordinate 33 bytes long.
    auto tlv = [](char tag, std::string value) {
        if (tag == 0x02 && static_cast<unsigned char>(value[0]) >= 0x80) value.insert(0, 1, '\0');
        return std::string(1, tag) + static_cast<char>(value.size()) + value;
    };
    // The raw form must hold at least 96 bytes: two coordinates of 32 and the hash of 32, with the
    // ciphertext between them. For 112 bytes, x is at 0, y at 32, the ciphertext takes 16 bytes
    // from 64, and the hash starts at 80. The hash goes before the ciphertext in the DER form, so
    // the last two parts change places.
    const std::string body = tlv(0x02, raw.substr(0, 32)) + tlv(0x02, raw.substr(32, 32)) +
                             tlv(0x04, raw.substr(raw.size() - 32)) +
                             tlv(0x04, raw.substr(64, raw.size() - 96));
    // For a wrapped 16-byte key the body is 34 or 35 bytes for each coordinate, 34 for the hash
    // and 18 for the ciphertext. That makes 120 to 122, which still fits the single length byte.
    return std::string(1, 0x30) + static_cast<char>(body.size()) + body;
}

// The form `openssl enc` takes for -K and -iv. The loop variable is unsigned, as a signed char of
// 0x80 or more would give a negative index; 0xA5 becomes "a5".
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One loaded plug-in, one profile copy and one work folder serve the whole suite, while each case
// gets page elements of its own. Files in the work folder outlive a case, so the cases remove or
// overwrite an output before they rely on it.
class QuessaEnvelopeTest : public ::testing::Test {
protected:
    // The order matters: the profile is copied and the environment set before the plug-in is
    // loaded, so that it never runs with the user's own settings. If the copy fails, the assertion
    // returns before s_browser is made, and SetUp then stops a case that tries to run.
    static void SetUpTestSuite()
    {
        s_work = new TempDir;
        // A copy: no case sees what another one's calls changed.
        std::error_code ec;
        // The overload with an error code does not throw, so a missing profile is reported by the
        // assertion below with its path and reason.
        std::filesystem::copy(ZELVANE_QUESSA_PROFILE, Profile(""),
                              std::filesystem::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ZELVANE_QUESSA_PROFILE << ": " << ec.message();
        setenv("ZELVANE_HOME", Profile("").c_str(), 1);
        // Soft certificates come from where a user keeps files, not from the profile's folder.
        for (const char* name : {"rsa-enc.p12", "sm2-enc.sm2", "sm2-other.sm2"})
            std::filesystem::copy_file(Profile(name), Path(name));
        setenv("LC_ALL", "C", 1);
        // Tracing has to be on for the searches of trace.log to mean anything: with an empty log,
        // a password would be absent whatever the plug-in did.
        setenv("ZELVANE_TRACE", "0xF", 1);
        setenv("ZELVANE_TRACE_FILE", Path("trace.log").c_str(), 1);
        // The PIN is read from the profile, so it follows whatever PIN the file certificates there
        // were made with.
        s_filePin = FirstLine(Profile("file-cert.pin"));
        s_pfxPassword = kPfxPassword;
        s_browser = new NPBrowser;
        std::string error;
        ASSERT_TRUE(s_browser->Load(ZELVANE_NPAPI_PLUGIN, error)) << error;
        ASSERT_EQ(NPERR_NO_ERROR, s_browser->Initialize());
    }
    // The plug-in is shut down and the browser deleted before the work folder, which holds the
    // profile and the trace file they use. Deleting a null pointer does nothing, so a setup that
    // stopped halfway is torn down the same way.
    static void TearDownTestSuite()
    {
        if (s_browser != nullptr) ExpectShutDownClean(*s_browser);
        delete s_browser;
        delete s_work;
    }
    void SetUp() override { ASSERT_NE(nullptr, s_browser); }
    // The elements belong to the shared browser and must be gone before the suite shuts it down.
    // Closing them here also keeps one case's certificate selection from lasting into the next.
    void TearDown() override { m_page.CloseAll(); }

    static std::string Path(const std::string& name) { return s_work->Path() + "/" + name; }
    // An empty name gives the folder itself with a slash at its end, which is how the setup names
    // the copy's target and ZELVANE_HOME.
    static std::string Profile(const std::string& name)
    {
        return s_work->Path() + "/profile/" + name;
    }
    // The certificate as a page passes it: Base64 of its DER.
    static std::string CertText(const std::string& name)
    {
        return ToBase64(ReadFile(Profile(name + ".der")));
    }

    using Element = PageElement;
    static Outcome Call(const Element& e, const std::string& method, const std::vector<Arg>& args)
    {
        return CallScript(e.instance, e.object, method, args);
    }
    // The code of the element's latest operation, as "0x%08x".
    static std::string Code(const Element& e)
    {
        // The description ends in the code in parentheses, and the search from the end passes over
        // parentheses in the text before it. From "...(0xa0072001)" it takes the ten characters
        // "0xa0072001". A text without a code comes back whole, so the failed comparison shows it.
        // Read it before the element's next operation, which sets a new code.
        const Outcome o = Call(e, "GetLastErrorDesc", {});
        const size_t at = o.text.rfind("(0x");
        return at == std::string::npos ? o.text : o.text.substr(at + 1, 10);
    }
    static std::string Text(const Element& e, const std::string& method,
                            const std::vector<Arg>& args)
    {
        // A failed call is recorded but does not end the case; the caller goes on with whatever
        // text came back. The code is asked for only when the expectation fails, as the streamed
        // message is evaluated only then.
        const Outcome o = Call(e, method, args);
        EXPECT_TRUE(o.ok) << method << " " << Code(e);
        return o.text;
    }
    static bool Flag(const Element& e, const std::string& method, const std::vector<Arg>& args)
    {
        // The file methods answer with a Bool even when they fail, and that is checked here for
        // both outcomes. Success needs the call to go through and the Bool to be true.
        const Outcome o = Call(e, method, args);
        EXPECT_EQ(NPVariantType_Bool, o.type) << method;
        return o.ok && o.flag;
    }
    // Makes an element with its recipient chosen, as the envelope methods without _ByCert need.
    // The answer is a subject name such as "CN=Quessa RSA Recipient"; dropping three characters
    // leaves the part to compare, which works for names made of a CN alone.
    Element Selecting(const std::string& subject)
    {
        const Element e = m_page.New();
        EXPECT_EQ(subject, Text(e, "SelectEncryptCertificate", {subject, "", ""}).substr(3));
        return e;
    }

    // What openssl cms makes of an RSA envelope with the recipient's key; empty when it fails.
    static std::string OpensslOpensRSA(const std::string& envelopeFile)
    {
        // An output left by an earlier call would otherwise pass for this one's when openssl fails
        // without writing.
        std::remove(Path("cms.out").c_str());
        // RC4 lives in OpenSSL's legacy provider. Once a provider is named, the default one is no
        // longer loaded by itself, so both have to be listed.
        if (!Openssl("cms -decrypt -inform DER -binary -in " + envelopeFile + " -recip " +
                     Profile("rsa-enc.pem") + " -inkey " + Profile("rsa-enc.key") + " -out " +
                     Path("cms.out") + " -provider legacy -provider default"))
            return {};
        return ReadFile(Path("cms.out"));
    }

    // The content of an SM2 envelope opened by OpenSSL alone: the session key (DER, or raw
    // wrapped as DER here) by its SM2, the content by its SM4-CBC.
    static std::string OpensslOpensSM2(const std::string& der, bool bRaw)
    {
        BYTE *pbKey = nullptr, *pbIV = nullptr, *pbContent = nullptr;
        int cbKey = 0, cbIV = 0, cbContent = 0;
        // Asks only for the encrypted key, the IV and the content; the null pointers stand for
        // parts of the envelope this check does not use.
        const ErrorCode nResult = Decode_CMSEnvelopeData(
            reinterpret_cast<const BYTE*>(der.data()), static_cast<int>(der.size()), nullptr,
            nullptr, &pbKey, &cbKey, nullptr, nullptr, nullptr, nullptr, &pbIV, &cbIV, &pbContent,
            &cbContent);
        // Ownership is taken before the result is looked at, so the early return frees the buffers
        // too.
        std::unique_ptr<BYTE[]> key(pbKey), iv(pbIV), content(pbContent);
        EXPECT_EQ(VELM_OK, nResult);
        if (nResult != VELM_OK) return {};
        std::string encryptedKey(reinterpret_cast<char*>(pbKey), cbKey);
        if (bRaw) {
            // A 16-byte SM4 key in raw form is 32 + 32 + 16 + 32 = 112 bytes. Any other length
            // means the envelope holds another form or key size, and the cuts in DerOfRaw would
            // fall in the wrong places.
            EXPECT_EQ(112, cbKey);
            encryptedKey = DerOfRaw(encryptedKey);
        }
        WriteFile(Path("key.der"), encryptedKey);
        std::remove(Path("key.bin").c_str());
        // The first of two steps: the recipient's private key opens the session key into key.bin,
        // which the content step below then reads. The stale file is removed first, so a wrong key
        // cannot be hidden by the one from the previous envelope.
        if (!Openssl("pkeyutl -decrypt -inkey " + Profile("sm2-enc.key") + " -in " +
                     Path("key.der") + " -out " + Path("key.bin")))
            return {};
        WriteFile(Path("content.bin"), std::string(reinterpret_cast<char*>(pbContent), cbContent));
        std::remove(Path("plain.bin").c_str());
        // The 16-byte key and IV go in as 32 hex digits each. `enc -d` also strips the padding, so
        // what it writes can be compared with the message directly.
        if (!Openssl("enc -d -sm4-cbc -K " + Hex(ReadFile(Path("key.bin"))) + " -iv " +
                     Hex(std::string(reinterpret_cast<char*>(pbIV), cbIV)) + " -in " +
                     Path("content.bin") + " -out " + Path("plain.bin")))
            return {};
        return ReadFile(Path("plain.bin"));
    }

    static inline TempDir* s_work = nullptr;
    static inline NPBrowser* s_browser = nullptr;
    static inline std::string s_filePin, s_pfxPassword;
    // Initialised as each case's fixture object is built, which is after SetUpTestSuite has set
    // s_browser.
    PageElements m_page{s_browser, kMIMEType};
};

TEST_F(QuessaEnvelopeTest, RSAMessageEnvelopesOpenWithOpenSSLAndBack)
{
    const Element e = Selecting("Quessa RSA Recipient");
    const std::string cert = CertText("rsa-enc");
    for (const char* alg : {"3des", "RC4"}) {
        // The first two makers use the certificate selected in the element, the _ByCert ones the
        // certificate they are given. The envelope type is written in both cases of letters to
        // show that it is matched without regard to case.
        const std::vector<std::pair<std::string, std::vector<Arg>>> makers = {
            {"EncryptMsgCMSEnvelope", {kMessage, alg}},
            {"EncryptMsgCMSEnvelopeEx", {kMessage, alg}},
            {"EncryptMsgCMSEnvelope_ByCert", {cert, "RSA", kMessage, alg}},
            {"EncryptMsgCMSEnvelopeEx_ByCert", {cert, "rsa", kMessage, alg}},
        };
        for (const auto& [method, args] : makers) {
            SCOPED_TRACE(method + " " + alg);
            const std::string envelope = Text(e, method, args);
            WriteFile(Path("rsa.env"), FromBase64(envelope));
            // OpenSSL opens the envelope independently of the plug-in, so an error the plug-in
            // made alike in both directions would still be seen here.
            EXPECT_EQ(kMessage, OpensslOpensRSA(Path("rsa.env")));
            // Plain and Ex open each other's RSA envelopes alike.
            EXPECT_EQ(kMessage, Text(e, "DecryptMsgCMSEnvelopeEx", {envelope, "RSA"}));
            EXPECT_EQ(kMessage, Text(e, "DecryptMsgCMSEnvelope", {envelope, "rsa"}));
        }
    }
    // An unknown algorithm and an empty one fail with different codes. SM2 recipients accept the
    // empty name, but RSA needs one to choose the content cipher.
    EXPECT_FALSE(Call(e, "EncryptMsgCMSEnvelope", {kMessage, "AES"}).ok);
    EXPECT_EQ("0x80090008", Code(e));
    EXPECT_FALSE(Call(e, "EncryptMsgCMSEnvelope", {kMessage, ""}).ok);
    EXPECT_EQ("0x80070057", Code(e));
}

TEST_F(QuessaEnvelopeTest, OpenSSLMadeRSAEnvelopesOpenWithTheStoreKeyAndTheSoftCertificate)
{
    // No certificate is selected: the decryptions have to find the key from the recipient named in
    // the envelope, or take it from the soft certificate.
    const Element e = m_page.New();
    WriteFile(Path("message.txt"), kMessage);
    for (const char* cipher : {"des3", "rc4"}) {
        SCOPED_TRACE(cipher);
        // -binary keeps openssl from rewriting line ends in the message. This is an assertion
        // because openssl.env would otherwise still hold the previous cipher's envelope, and the
        // rest of the round would test that one.
        ASSERT_TRUE(Openssl(std::string("cms -encrypt -binary -outform DER -") + cipher + " -in " +
                            Path("message.txt") + " -out " + Path("openssl.env") +
                            " -provider legacy -provider default " + Profile("rsa-enc.pem")));
        const std::string envelope = ToBase64(ReadFile(Path("openssl.env")));
        EXPECT_EQ(kMessage, Text(e, "DecryptMsgCMSEnvelope", {envelope, "RSA"}));
        EXPECT_EQ(kMessage, Text(e, "DecryptMsgCMSEnvelope_BySoftCert",
                                 {Path("rsa-enc.p12"), s_pfxPassword, envelope, "RSA"}));
        EXPECT_EQ(kMessage, Text(e, "DecryptMsgCMSEnvelopeEx_BySoftCert",
                                 {Path("rsa-enc.p12"), s_pfxPassword, envelope, "RSA"}));
    }
    // The soft certificate's key was held for the calls only: the store knows no more keys.
    EXPECT_FALSE(
        Call(e, "DecryptMsgCMSEnvelope_BySoftCert",
             {Path("rsa-enc.p12"), "wrong", ToBase64(ReadFile(Path("openssl.env"))), "RSA"})
            .ok);
    // Passwords reach no trace line.
    const std::string trace = ReadFile(Path("trace.log"));
    // Finding the method name first proves that these calls were traced; only then does the
    // missing password say something.
    EXPECT_NE(std::string::npos, trace.find("DecryptMsgCMSEnvelope_BySoftCert"));
    EXPECT_EQ(std::string::npos, trace.find(s_pfxPassword));
}

// Every SM2 maker against every opener: raw-key envelopes open with the plain operations only,
// DER-key envelopes with the Ex ones only, with the store key and the file certificate alike.
TEST_F(QuessaEnvelopeTest, SM2EnvelopeMatrix)
{
    const Element e = Selecting("Quessa SM2 Recipient");
    const std::string cert = CertText("sm2-enc");
    // bRaw tells which form of the encrypted session key a maker writes and, further down, which
    // form an opener reads. The algorithm names vary on purpose: "", "SM4" and even "RC4" all give
    // SM4-CBC content, as OpenSSL confirms for each envelope.
    struct Maker {
        const char* method;
        std::vector<Arg> args;
        bool bRaw;
    } makers[] = {
        {"EncryptMsgCMSEnvelope", {kMessage, ""}, true},
        {"EncryptMsgCMSEnvelopeEx", {kMessage, "SM4"}, false},
        {"EncryptMsgCMSEnvelope_ByCert", {cert, "SM2", kMessage, ""}, true},
        {"EncryptMsgCMSEnvelopeEx_ByCert", {cert, "sm2", kMessage, "RC4"}, false},
    };
    for (const Maker& m : makers) {
        SCOPED_TRACE(m.method);
        const std::string envelope = Text(e, m.method, m.args);
        EXPECT_EQ(kMessage, OpensslOpensSM2(FromBase64(envelope), m.bRaw));
        // Built again for each envelope, since the arguments contain it. Four makers and four
        // openers make 16 pairs, of which the 8 with equal bRaw must succeed.
        struct Opener {
            const char* method;
            std::vector<Arg> args;
            bool bRaw;
        } openers[] = {
            {"DecryptMsgCMSEnvelope", {envelope, "SM2"}, true},
            {"DecryptMsgCMSEnvelopeEx", {envelope, "sm2"}, false},
            {"DecryptMsgCMSEnvelope_BySoftCert",
             {Path("sm2-enc.sm2"), s_filePin, envelope, "SM2"},
             true},
            {"DecryptMsgCMSEnvelopeEx_BySoftCert",
             {Path("sm2-enc.sm2"), s_filePin, envelope, "SM2"},
             false},
        };
        for (const Opener& o : openers) {
            SCOPED_TRACE(o.method);
            const Outcome out = Call(e, o.method, o.args);
            EXPECT_EQ(o.bRaw == m.bRaw, out.ok) << Code(e);
            if (o.bRaw == m.bRaw) {
                EXPECT_EQ(kMessage, out.text);
            } else {
                // A refused opener answers null, so a page cannot take the failure for an empty
                // message.
                EXPECT_EQ(NPVariantType_Null, out.type);
            }
        }
    }
    // Another file certificate is no recipient; an RSA envelope type does not fit.
    const std::string envelope = Text(e, "EncryptMsgCMSEnvelopeEx", {kMessage, ""});
    // The three refusals below use one Ex envelope with an Ex opener, so the form of the key is
    // right and each failure comes from the one argument that is wrong: the certificate, the PIN
    // or the envelope type. Each has a code of its own.
    EXPECT_FALSE(Call(e, "DecryptMsgCMSEnvelopeEx_BySoftCert",
                      {Path("sm2-other.sm2"), s_filePin, envelope, "SM2"})
                     .ok);
    EXPECT_EQ("0xa0071106", Code(e));
    EXPECT_FALSE(Call(e, "DecryptMsgCMSEnvelopeEx_BySoftCert",
                      {Path("sm2-enc.sm2"), "wrong pin", envelope, "SM2"})
                     .ok);
    EXPECT_EQ("0xa0071108", Code(e));
    EXPECT_FALSE(Call(e, "DecryptMsgCMSEnvelopeEx", {envelope, "RSA"}).ok);
    EXPECT_EQ("0xa0072023", Code(e));
    EXPECT_EQ(std::string::npos, ReadFile(Path("trace.log")).find(s_filePin));
    // Every flag is on: what was enveloped and opened is traced by its length only.
    EXPECT_EQ(std::string::npos, ReadFile(Path("trace.log")).find("Zhang San"));
}

// A plaintext that is no UTF-8 (Latin-1 text) is refused by the four message decryptions, RSA
// and SM2 alike, instead of reaching the page with its bytes replaced.
TEST_F(QuessaEnvelopeTest, PlaintextThatIsNoUTF8IsRefused)
{
    const Element e = m_page.New();
    // None of the three high bytes is valid in UTF-8 here: E9 and E8 each open a three-byte
    // sequence but a space and an "m" follow, and A5 is a continuation byte with nothing before
    // it. Those following characters are no hex digits either, so each escape ends after two.
    const std::string latin1 = "caf\xE9 cr\xE8me, 100 \xA5";
    WriteFile(Path("latin1.txt"), latin1);
    // The page's own encryption takes text and sends it as UTF-8, so these bytes are enveloped by
    // openssl for RSA and by a direct SDK call for SM2.
    ASSERT_TRUE(Openssl("cms -encrypt -binary -outform DER -des3 -in " + Path("latin1.txt") +
                        " -out " + Path("latin1.env") + " -provider legacy -provider default " +
                        Profile("rsa-enc.pem")));
    const std::string rsa = ToBase64(ReadFile(Path("latin1.env")));
    const std::string cert = ReadFile(Profile("sm2-enc.der"));
    auto sm2 = [&](int fSM2EncEncodedType) {
        char* psz = nullptr;
        int n = 0;
        EXPECT_EQ(VELM_OK,
                  EncryptDataToBase64CMSEnvelope(
                      reinterpret_cast<const BYTE*>(latin1.data()), static_cast<int>(latin1.size()),
                      reinterpret_cast<const BYTE*>(cert.data()), static_cast<int>(cert.size()),
                      &psz, &n, fSM2EncEncodedType));
        // Takes over the array the SDK allocated. The string is then built with the length
        // reported, and stays empty if no buffer came back.
        std::unique_ptr<char[]> owned(psz);
        return psz != nullptr ? std::string(psz, static_cast<size_t>(n)) : std::string();
    };
    // One envelope of each key form, so that each opener below gets the form it accepts. With the
    // wrong form it would fail over the session key and never reach the plaintext.
    const std::string sm2Raw = sm2(SM2_ENC_ENCODED_RAW), sm2DER = sm2(SM2_ENC_ENCODED_DER);
    const struct {
        const char* method;
        std::vector<Arg> args;
    } cases[] = {
        {"DecryptMsgCMSEnvelope", {rsa, "RSA"}},
        {"DecryptMsgCMSEnvelopeEx", {rsa, "RSA"}},
        {"DecryptMsgCMSEnvelope_BySoftCert", {Path("rsa-enc.p12"), s_pfxPassword, rsa, "RSA"}},
        {"DecryptMsgCMSEnvelopeEx_BySoftCert", {Path("rsa-enc.p12"), s_pfxPassword, rsa, "RSA"}},
        {"DecryptMsgCMSEnvelope", {sm2Raw, "SM2"}},
        {"DecryptMsgCMSEnvelopeEx", {sm2DER, "SM2"}},
        {"DecryptMsgCMSEnvelope_BySoftCert", {Path("sm2-enc.sm2"), s_filePin, sm2Raw, "SM2"}},
        {"DecryptMsgCMSEnvelopeEx_BySoftCert", {Path("sm2-enc.sm2"), s_filePin, sm2DER, "SM2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.args.back().text.value_or(""));
        const Outcome out = Call(e, c.method, c.args);
        EXPECT_FALSE(out.ok);
        // The same code in all eight cases shows that decryption went through and the conversion
        // of the text was what failed.
        EXPECT_EQ("0x80070459", Code(e));
    }
}

// A soft certificate a page names that is a sparse file of 2,000 MB is refused at once, before
// anything of it is read: as no SM2 file certificate, and as no PKCS#12 file.
TEST_F(QuessaEnvelopeTest, HugeSoftCertificatesAreRefusedBeforeTheyAreRead)
{
    const Element e = m_page.New();
    const std::string big = Path("big-soft-cert");
    {
        std::ofstream(big) << "";
    }
    // Lengthens the empty file without writing data. 2000 << 20 is 2,097,152,000 bytes, just below
    // 2^31, so the size still fits a signed 32-bit length and a check for overflow alone would let
    // it pass.
    ASSERT_EQ(0, truncate(big.c_str(), 2000ll << 20));
    // Both envelopes are valid and made before the first memory reading. The failures can then
    // come only from the soft certificate, and the work of encrypting is not counted against the
    // calls measured.
    const std::string envelope =
        Text(e, "EncryptMsgCMSEnvelope_ByCert", {CertText("sm2-enc"), "SM2", kMessage, ""});
    const std::string rsaEnvelope =
        Text(e, "EncryptMsgCMSEnvelope_ByCert", {CertText("rsa-enc"), "RSA", kMessage, "3DES"});
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // The type argument decides which reader meets the file, and with it the code. Signing and
    // decrypting are both tried for each reader, as both take a soft certificate.
    const struct {
        const char* method;
        std::vector<Arg> args;
        const char* code;
    } cases[] = {
        {"DecryptMsgCMSEnvelope_BySoftCert", {big, "pin", envelope, "SM2"}, "0xa0071103"},
        {"SignMsgPKCS7_BySoftCert", {big, "pin", "SM2", kMessage, "SHA1", true}, "0xa0071103"},
        {"DecryptMsgCMSEnvelope_BySoftCert", {big, "pin", rsaEnvelope, "RSA"}, "0x80092002"},
        {"SignMsgPKCS7_BySoftCert", {big, "pin", "RSA", kMessage, "SHA1", true}, "0x80092002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.code);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Call(e, c.method, c.args).ok);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(c.code, Code(e));
    }
    rusage after{};
    // ru_maxrss is a high-water mark that never falls, so even a buffer freed at once would show.
    // The limit of 100 << 10 KiB is 100 MiB, a twentieth of the file.
    getrusage(RUSAGE_SELF, &after);
    // The peak resident size (KiB) grew by far less than the file.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100l << 10);
    std::filesystem::remove(big);
}

TEST_F(QuessaEnvelopeTest, MessageCodeTable)
{
    // This element never selects a certificate. The first row depends on that, and the others
    // bring their certificate or envelope with them.
    const Element none = m_page.New();
    const std::string rsaCert = CertText("rsa-enc"), sm2Cert = CertText("sm2-enc");
    const std::string rsaEnvelope =
        Text(none, "EncryptMsgCMSEnvelope_ByCert", {rsaCert, "RSA", kMessage, "3DES"});
    // A certificate whose key does not fit the named type gives the same code in both directions.
    // No cert.js is written by this suite, so that row is refused for its name, whatever a file
    // there would hold.
    struct Row {
        const char* what;
        const char* method;
        std::vector<Arg> args;
        const char* code;
    } rows[] = {
        {"no certificate selected", "EncryptMsgCMSEnvelope", {kMessage, "3DES"}, "0xa0072001"},
        {"empty message",
         "EncryptMsgCMSEnvelope_ByCert",
         {rsaCert, "RSA", "", "3DES"},
         "0x80070057"},
        {"SM2 certificate as RSA",
         "EncryptMsgCMSEnvelope_ByCert",
         {sm2Cert, "RSA", kMessage, ""},
         "0xa0072401"},
        {"RSA certificate as SM2",
         "EncryptMsgCMSEnvelopeEx_ByCert",
         {rsaCert, "SM2", kMessage, "RC4"},
         "0xa0072401"},
        {"RSA without algorithm",
         "EncryptMsgCMSEnvelope_ByCert",
         {rsaCert, "RSA", kMessage, ""},
         "0x80070057"},
        {"RSA envelope as SM2", "DecryptMsgCMSEnvelope", {rsaEnvelope, "SM2"}, "0xa0072023"},
        {"no PKCS#7 at all", "DecryptMsgCMSEnvelope", {ToBase64("not DER"), "RSA"}, "0x8007000d"},
        {"script as soft certificate",
         "DecryptMsgCMSEnvelope_BySoftCert",
         {Path("cert.js"), "pin", rsaEnvelope, "RSA"},
         "0xa0071006"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const Outcome o = Call(none, r.method, r.args);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(r.code, Code(none));
    }
}

// Files of every size through each recipient and opener; the output of a failed call is gone.
TEST_F(QuessaEnvelopeTest, FileEnvelopesRoundTrip)
{
    // Two elements keep both recipients selected at once, since a selection belongs to its
    // element.
    const Element rsa = Selecting("Quessa RSA Recipient");
    const Element sm2 = Selecting("Quessa SM2 Recipient");
    const std::string sm2Cert = CertText("sm2-enc");
    // The sizes sit around the edges of 16-byte blocks: 15 is padded to one block, while 16 gets a
    // whole block of padding more. 16384 is exactly 1024 blocks and 16385 one byte past that.
    for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{16384}, size_t{16385}}) {
        std::string data(n, '\0');
        // The pattern depends on the size, so an output left from another round cannot match. For
        // 16 it starts 16, 23, 30; longer files run through all byte values, zero included.
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<char>(i * 7 + n);
        const std::string source = Path("source.bin");
        WriteFile(source, data);
        // One way through the plug-in: the element holding the selection, the maker and its
        // arguments, and what the matching openers need. bEx picks the Ex openers and so, for SM2,
        // the key in DER form.
        struct Route {
            const char* name;
            const Element& e;
            const char* method;
            std::vector<Arg> makerArgs;
            const char* type;
            bool bEx;
        };
        const std::string env = Path("file.env");
        const Route routes[] = {
            {"RSA RC4", rsa, "EncryptFileCMSEnvelope", {source, "rc4", env}, "RSA", false},
            {"RSA 3DES Ex", rsa, "EncryptFileCMSEnvelopeEx", {source, "3DES", env}, "RSA", true},
            {"SM2 raw", sm2, "EncryptFileCMSEnvelope", {source, "", env}, "SM2", false},
            {"SM2 DER by certificate",
             sm2,
             "EncryptFileCMSEnvelopeEx_ByCert",
             {sm2Cert, "SM2", source, "SM4", env},
             "SM2",
             true},
        };
        for (const Route& r : routes) {
            SCOPED_TRACE(std::string(r.name) + " " + std::to_string(n));
            // An output that exists already is refused, so the envelope of the previous route has
            // to go before the next is made. The same holds for back.bin below.
            std::filesystem::remove(env);
            ASSERT_TRUE(Flag(r.e, r.method, r.makerArgs)) << Code(r.e);
            // RSA envelopes are also opened by OpenSSL at each size, SM2 ones at a single size.
            // Their plain form is the raw one, hence the negated bEx.
            if (std::string(r.type) == "RSA") {
                EXPECT_EQ(data, OpensslOpensRSA(env));
            } else if (n == 16) {
                EXPECT_EQ(data, OpensslOpensSM2(ReadFile(env), !r.bEx));
            }
            const std::string back = Path("back.bin");
            const char* store = r.bEx ? "DecryptFileCMSEnvelopeEx" : "DecryptFileCMSEnvelope";
            const char* soft =
                r.bEx ? "DecryptFileCMSEnvelopeEx_BySoftCert" : "DecryptFileCMSEnvelope_BySoftCert";
            const std::string softCert =
                Path(std::string(r.type) == "RSA" ? "rsa-enc.p12" : "sm2-enc.sm2");
            const std::string secret = std::string(r.type) == "RSA" ? s_pfxPassword : s_filePin;
            std::filesystem::remove(back);
            EXPECT_TRUE(Flag(r.e, store, {env, r.type, back})) << Code(r.e);
            EXPECT_EQ(data, ReadFile(back));
            std::filesystem::remove(back);
            EXPECT_TRUE(Flag(r.e, soft, {softCert, secret, env, r.type, back})) << Code(r.e);
            EXPECT_EQ(data, ReadFile(back));
            // The other form of an SM2 envelope fails and leaves no plaintext file.
            if (std::string(r.type) == "SM2") {
                // Removed once more, since the successful decryption just before left its
                // plaintext there and the check for a missing file would fail on it.
                std::filesystem::remove(back);
                const char* other = r.bEx ? "DecryptFileCMSEnvelope" : "DecryptFileCMSEnvelopeEx";
                EXPECT_FALSE(Flag(r.e, other, {env, "SM2", back}));
                EXPECT_FALSE(Exists(back));
            }
        }
    }
}

TEST_F(QuessaEnvelopeTest, FileFaults)
{
    const Element e = Selecting("Quessa SM2 Recipient");
    const std::string source = Path("fault-source.bin"), env = Path("fault.env");
    // Exactly one cipher block, so the padding adds a second one.
    WriteFile(source, "sixteen bytes!!!");
    std::filesystem::remove(env);
    ASSERT_TRUE(Flag(e, "EncryptFileCMSEnvelope", {source, "", env}));
    const std::string envelope = ReadFile(env);
    // 16 bytes of content become 32 encrypted ones: the envelope ends with them.
    EXPECT_GT(envelope.size(), 32u);

    WriteFile(Path("empty.bin"), "");
    WriteFile(Path("existing.txt"), "keep me");
    // create_symlink throws if the name is taken. The link's target does not exist, so a check
    // that follows links would report the output name as free; the row "link as output" makes sure
    // nothing is created at the target either.
    std::filesystem::remove(Path("dangling"));
    std::filesystem::create_symlink(Path("nowhere.txt"), Path("dangling"));
    // Twelve of the 32 encrypted bytes remain, less than one block. The missing end can show up
    // after output has begun, which is why the row also checks that no file is left.
    WriteFile(Path("truncated.env"), envelope.substr(0, envelope.size() - 20));
    const std::string rsaEnv = Path("rsa-fault.env");
    std::filesystem::remove(rsaEnv);
    ASSERT_TRUE(Flag(e, "EncryptFileCMSEnvelope_ByCert",
                     {CertText("rsa-enc"), "RSA", source, "3DES", rsaEnv}));
    // A null code means that the row asks only for a failure without an output file, not for a
    // particular reason.
    struct Row {
        const char* what;
        const char* method;
        std::vector<Arg> args;
        const char* code;
        std::string output; // must not exist afterwards ("" for none)
    } rows[] = {
        {"empty source",
         "EncryptFileCMSEnvelope",
         {Path("empty.bin"), "", Path("o1")},
         "0xa0071007",
         Path("o1")},
        {"existing output",
         "EncryptFileCMSEnvelope",
         {source, "", Path("existing.txt")},
         "0x800700b7",
         ""},
        {"link as output",
         "DecryptFileCMSEnvelope",
         {env, "SM2", Path("dangling")},
         "0x800700b7",
         Path("nowhere.txt")},
        {".exe output",
         "DecryptFileCMSEnvelope",
         {env, "SM2", Path("plain.exe")},
         "0xa0071006",
         Path("plain.exe")},
        {".js output",
         "EncryptFileCMSEnvelope",
         {source, "", Path("env.js")},
         "0xa0071006",
         Path("env.js")},
        {"truncated envelope",
         "DecryptFileCMSEnvelope",
         {Path("truncated.env"), "SM2", Path("o2")},
         nullptr,
         Path("o2")},
        {"RSA file as SM2",
         "DecryptFileCMSEnvelope",
         {rsaEnv, "SM2", Path("o3")},
         nullptr,
         Path("o3")},
        {"SM2 file as RSA",
         "DecryptFileCMSEnvelope",
         {env, "RSA", Path("o4")},
         nullptr,
         Path("o4")},
        {"unknown envelope type",
         "DecryptFileCMSEnvelope",
         {env, "DES", Path("o5")},
         "0x80070057",
         Path("o5")},
        {"unknown RSA algorithm",
         "EncryptFileCMSEnvelope_ByCert",
         {CertText("rsa-enc"), "RSA", source, "AES", Path("o6")},
         "0x80090008",
         Path("o6")},
        {"wrong file-certificate PIN",
         "DecryptFileCMSEnvelope_BySoftCert",
         {Path("sm2-enc.sm2"), "wrong", env, "SM2", Path("o7")},
         "0xa0071108",
         Path("o7")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Flag also checks that the refusal arrives as a Bool. The code is read before the next
        // row's call replaces it.
        EXPECT_FALSE(Flag(e, r.method, r.args));
        if (r.code != nullptr) {
            EXPECT_EQ(r.code, Code(e));
        }
        if (!r.output.empty()) {
            EXPECT_FALSE(Exists(r.output));
        }
    }
    // The refused output was neither emptied nor overwritten.
    EXPECT_EQ("keep me", ReadFile(Path("existing.txt")));
}

} // namespace
