// Selecting, signing and decrypting with enrolled keys through the enrollment agent: the keys
// come from the agent's own requests, their certificates from an OpenSSL-only authority
// (tests/support/TestCa.h); signatures are checked by `openssl cms` and OpenSSL's SM2, and every
// ciphertext the agent opens is made by the openssl command line.
#include "agent/enroll/CertificateRequisition.h"
#include "agent/enroll/CryptoAgent.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/CryptProviders.h"
#include "platform/ui/Automation.h"
#include "sdk/access/SessionKeyDecryption.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "sdk/codec/Misc.h"
#include "tests/agent/enroll/EnrollTestSupport.h"
#include "tests/support/TestCa.h"
#include "tests/support/TraceCapture.h"

#include <fstream>
#include <openssl/pem.h>

using namespace enroll;
using testca::Bytes;

namespace {

// Expected results are pinned as literal values. Most comparisons pass both codes through Hex, so
// a mismatch prints them as hexadecimal text.
constexpr ErrorCode kNoCandidate = ZELVANE_HR(0xA0071001);
constexpr ErrorCode kCancelled = ZELVANE_HR(0xA0071002);
constexpr ErrorCode kNotReady = ZELVANE_HR(0xA0072001);
constexpr ErrorCode kBadHash = ZELVANE_HR(0xA0072020);
constexpr ErrorCode kBadKeyAlg = ZELVANE_HR(0xA0072401);
constexpr ErrorCode kNeitherLayout = ZELVANE_HR(0x80071771);
constexpr ErrorCode kNoWindow = ZELVANE_HR(0x8007057E);
// Both usages are needed because the single-certificate tests sign and decrypt with one and the
// same key.
constexpr char kSignAndEncrypt[] = "digitalSignature,keyEncipherment";

// The authority is built on the first call and then shared by later tests in the process, so a key
// usage set on it stays until it is set again; the fixture does that before and after each test.
testca::Authority& RsaCa()
{
    static testca::Authority ca;
    return ca;
}

// Same lifetime and sharing as RsaCa; the constructor's true argument makes this the authority
// that Enroll uses for SM2 requests.
testca::Authority& Sm2Ca()
{
    static testca::Authority ca(true);
    return ca;
}

// Passes the string's own buffer and allocates nothing, so the callee must neither free nor write
// it. The pointer lives as long as the string: for a temporary that is until the end of the full
// expression, which covers the call it is an argument of.
BSTR B(const std::u16string& s)
{
    return const_cast<BSTR>(s.c_str());
}

// UTF-8 text as UTF-16 (testca::Widen widens bytes one by one, for ASCII).
std::u16string U16(const std::string& utf8)
{
    // UTF8ToUTF16 hands over a new[] buffer and its count. The text is copied by count before the
    // buffer is released.
    LPWSTR pwsz = nullptr;
    DWORD cch = 0;
    EXPECT_EQ(VELM_OK, UTF8ToUTF16(utf8.c_str(), &pwsz, &cch));
    std::u16string text(pwsz, cch);
    delete[] pwsz;
    return text;
}

// Eight digits with 0x and the terminator take 11 of the 16 characters. The cast keeps a code with
// its top bit set from being formatted as a negative number.
std::string Hex(ErrorCode code)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", static_cast<unsigned>(code));
    return s;
}

// Replaces an existing file, byte for byte. The stream is a temporary, so it is flushed and closed
// at the end of the statement, before a command started next reads the file.
void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

// The braces stand for the end-of-stream iterator. A file that is absent gives an empty result, so
// a failed command shows up as a content mismatch.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// Converts DER to the PEM form that the openssl calls here read. An ASSERT inside it ends just
// this helper; the calling test goes on.
void WritePem(const std::string& path, const Bytes& der)
{
    // d2i_X509 advances the pointer it is given, hence the copy of the start address.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    ASSERT_TRUE(x);
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    PEM_write_X509(f, x.get());
    std::fclose(f);
}

class CertificateUse : public ::testing::Test {
protected:
    // Dialog answers and the authorities' key usage live outside the fixture, so each test must
    // start by putting them into a known state; certificates issued from here on carry both
    // usages.
    void SetUp() override
    {
        ClearAutomationAnswers();
        RsaCa().SetKeyUsage(kSignAndEncrypt);
        Sm2Ca().SetKeyUsage(kSignAndEncrypt);
    }
    void TearDown() override
    {
        ClearAutomationAnswers();
        RsaCa().SetKeyUsage("");
        Sm2Ca().SetKeyUsage("");
    }

    // The directory belongs to the test's profile. Tests reuse file names inside loops, each write
    // replacing the file of the round before.
    std::string Path(const std::string& name) const { return profile.Dir() + "/" + name; }

    // A key pair of the CSP, its request issued by the authority and installed by the agent.
    Bytes Enroll(const std::u16string& csp, LONG lKeyLength, bool bRSA, LONG lCertType,
                 const std::string& cn = "Enrolled User")
    {
        // The order matters: CSP and algorithm are settings the request is built from, the request
        // creates the container, and the container's name is needed again to install the
        // certificate.
        VARIANT_BOOL b = VARIANT_FALSE;
        EXPECT_EQ(VELM_OK, agent->VELM_SetCSPInfo(lKeyLength, B(csp), &b));
        EXPECT_EQ(VELM_OK, agent->VELM_SetKeyAlgorithm(B(bRSA ? u"RSA" : u"SM2"), &b));
        Bstr request, container;
        const std::u16string subject = testca::Widen("CN=" + cn);
        EXPECT_EQ(VELM_OK, agent->VELM_PKCS10CertRequisition(B(subject), lCertType, 0, &request));
        agent->VELM_GetContainer(&container);
        // Kept so that a test can open the same container directly through the CSP, past the
        // agent.
        lastContainer = container.Text();
        // The authority sees just the decoded request, so the certificate is bound to the key pair
        // the CSP has just made.
        Bytes cert = (bRSA ? RsaCa() : Sm2Ca()).IssueForRequest(RequestDer(request.Ascii()));
        EXPECT_FALSE(cert.empty());
        const std::u16string text = testca::Widen(testca::Base64(cert));
        EXPECT_EQ(VELM_OK, agent->VELM_ImportSignCert(lCertType, B(text), container.p, &b));
        return cert;
    }

    // The issuer filter stays empty in these tests; the subject and, where given, the serial
    // number narrow the search.
    ErrorCode Select(const std::u16string& subject, Bstr& dn, const std::u16string& sn = u"")
    {
        std::u16string issuer;
        return agent->VELM_SelectCertificate(B(subject), B(issuer), B(sn), &dn);
    }

    // Checks the result code and returns the text in either case, so a call made for its refusal
    // alone can ignore the return value.
    std::u16string Info(const std::u16string& type, ErrorCode expected = VELM_OK)
    {
        Bstr info;
        EXPECT_EQ(Hex(expected), Hex(agent->VELM_GetSelectCertInfo(B(type), &info))) << "type";
        return info.Text();
    }

    // The DER SignedData of the agent's Base64 signature.
    Bytes Sign(const std::string& text, const std::u16string& hash, VARIANT_BOOL bAttached,
               ErrorCode expected = VELM_OK)
    {
        // Even a refused signature must hand back a BSTR, so the pointer is checked whatever code
        // is expected.
        Bstr signature;
        EXPECT_EQ(Hex(expected),
                  Hex(agent->VELM_SignMsgPKCS7(B(U16(text)), B(hash), bAttached, &signature)));
        EXPECT_NE(nullptr, signature.p);
        return testca::Base64Decode(signature.Ascii());
    }

    // `openssl cms -verify` of the SignedData, the content given for a detached one.
    bool CmsVerifies(const Bytes& der, const std::string& content, bool bDetached)
    {
        // -noverify skips the check of the signer's certificate chain but not that of the
        // signature, and -binary keeps line ends as they are. The result is true when openssl
        // accepts the signature and the content it writes out equals the expected bytes.
        WriteFile(Path("sig.p7"), der);
        WriteFile(Path("content"), Bytes(content.begin(), content.end()));
        std::string command = "openssl cms -verify -noverify -binary -inform DER -in " +
                              Path("sig.p7") + " -out " + Path("out");
        // A detached signature holds no content, so openssl has to be given the file to digest;
        // for an attached one the output comes out of the SignedData itself.
        if (bDetached) command += " -content " + Path("content");
        int status = 0;
        std::string out = RunCommand(command, &status);
        EXPECT_EQ(0, status) << out;
        const Bytes got = ReadFile(Path("out"));
        return status == 0 && std::string(got.begin(), got.end()) == content;
    }

    std::u16string DecryptMsg(const Bytes& cipher, const std::u16string& sn,
                              ErrorCode expected = VELM_OK)
    {
        // The widened Base64 text is a temporary that lives through the call, which is as long as
        // B's pointer is used.
        Bstr plain;
        EXPECT_EQ(Hex(expected), Hex(agent->VELM_DecryptMsg(
                                     B(testca::Widen(testca::Base64(cipher))), B(sn), &plain)));
        return plain.Text();
    }

    // Members are built in this order and destroyed in reverse, so the profile is there before the
    // agent and outlasts it.
    EnrollProfile profile;
    std::u16string lastContainer;
    // Held by pointer so that a test can replace it with an agent of the other edition midway.
    std::unique_ptr<CCryptoAgent> agent = std::make_unique<CCryptoAgent>(EnrollEdition::Host);
};

// The SM2 signature of a SignedData: the SEQUENCE { r, s } that its SignerInfo carries in the
// encrypted digest's OCTET STRING.
Bytes Sm2SignatureOf(const Bytes& der)
{
    // Each step down checks the number of children and gives an empty result for another shape;
    // the verification that follows then fails instead of reading a wrong field.
    std::vector<Tlv> outer = Children(der.data(), static_cast<long>(der.size()));
    if (outer.size() != 1) return {};
    std::vector<Tlv> info = Children(outer[0]); // type, [0]
    if (info.size() != 2) return {};
    std::vector<Tlv> wrapped = Children(info[1]);
    if (wrapped.size() != 1) return {};
    std::vector<Tlv> signedData = Children(wrapped[0]);
    if (signedData.empty()) return {};
    // The signer set is the last field of SignedData, whatever optional fields such as
    // certificates come before it, so it is taken from the back.
    std::vector<Tlv> signers = Children(signedData.back());
    if (signers.size() != 1) return {};
    std::vector<Tlv> signer = Children(signers[0]);
    // Five fields mean version, signer, digest algorithm, signature algorithm and signature.
    // Signed attributes would make a sixth, and the signature would then cover them instead of the
    // content.
    if (signer.size() != 5 || signer[4].tag != V_ASN1_OCTET_STRING) return {};
    return Bytes(signer[4].content, signer[4].content + signer[4].length);
}

// Takes one RSA key through the whole path: enroll, list, select by subject, read the selection's
// details, sign, and decrypt an envelope found by serial number.
TEST_F(CertificateUse, RsaSingleCertificateSignsAndDecrypts)
{
    const Bytes cert = Enroll(MS_ENHANCED_PROV_W, 2048, true, CERT_TYPE_SINGLE, "Ann Rsa");
    Bstr listing;
    ASSERT_EQ(VELM_OK, agent->VELM_GetAllCertInfo(&listing));
    EXPECT_NE(std::u16string::npos, listing.Text().find(u"Ann Rsa"));

    // One candidate: chosen without a dialog.
    Bstr dn;
    ASSERT_EQ(VELM_OK, Select(u"CN=Ann Rsa", dn));
    EXPECT_EQ(u"CN=Ann Rsa", dn.Text());
    // An empty automation log shows that no dialog came up.
    EXPECT_TRUE(GetAutomationLog().empty());

    // The type names are spelled in mixed case here (SubjectDN, subjectcn, ISSUERDN) to hold the
    // agent to a match that ignores case.
    EXPECT_EQ(u"CN=Ann Rsa", Info(u"SubjectDN"));
    EXPECT_EQ(u"Ann Rsa", Info(u"subjectcn"));
    EXPECT_EQ(u"CN=Test Enrollment CA", Info(u"ISSUERDN"));
    EXPECT_EQ(MS_ENHANCED_PROV_W, Info(u"CSPName"));
    EXPECT_EQ(u"RSA", Info(u"certtype"));
    EXPECT_EQ(testca::Widen(testca::Base64(cert)), Info(u"CertContent"));
    // 40 characters are a 20-byte identifier in hexadecimal.
    EXPECT_EQ(40u, Info(u"SubjectKeyID").size());
    const std::u16string serial = Info(u"SerialNumber");
    EXPECT_FALSE(serial.empty());
    // A name close to a known one is refused, not completed to SubjectDN.
    Info(u"Subject", E_INVALIDARG);

    // The three escaped bytes are one character in UTF-8 and one unit in UTF-16. CmsVerifies
    // compares with these bytes, so the agent must sign the UTF-8 form of its UTF-16 argument.
    const std::string text = "A message \xE4\xB8\xAD to sign";
    for (const char16_t* hash : {u"SHA-1", u"sha-256", u"SHA-512"}) {
        // VARIANT_TRUE is -1, and that value alone attaches the content. The plain 1 differs from
        // it, so its signature must verify as a detached one, like VARIANT_FALSE.
        for (VARIANT_BOOL attach : {VARIANT_TRUE, VARIANT_BOOL{1}, VARIANT_FALSE}) {
            SCOPED_TRACE(testing::Message() << testca::Base64(Bytes(hash, hash + 2)) << attach);
            Bytes der = Sign(text, hash, attach);
            EXPECT_TRUE(CmsVerifies(der, text, attach != VARIANT_TRUE));
        }
    }
    // MD5 is refused for an RSA key, whereas the SM2 test passes the same name and succeeds.
    Sign(text, u"MD5", VARIANT_TRUE, kBadHash);

    // An envelope to the certificate made by openssl.
    WritePem(Path("cert.pem"), cert);
    const std::string secret = "the secret \xE4\xB8\xAD text";
    WriteFile(Path("plain"), Bytes(secret.begin(), secret.end()));
    int status = 0;
    std::string out =
        RunCommand("openssl cms -encrypt -des3 -binary -outform DER -in " + Path("plain") +
                       " -out " + Path("env.der") + " " + Path("cert.pem"),
                   &status);
    // Going on without the envelope would feed an empty ciphertext to the agent and blur the
    // cause.
    ASSERT_EQ(0, status) << out;
    EXPECT_EQ(U16(secret), DecryptMsg(ReadFile(Path("env.der")), serial));
}

// Follows an SM2 key through the CSP list, selection in both editions and signing, then feeds the
// decryption both accepted layouts and damaged ones.
TEST_F(CertificateUse, Sm2ContainerCertificateSignsAndDecryptsBothLayouts)
{
    const std::u16string sm2 = GetSm2ProviderName();
    const Bytes cert = Enroll(sm2, 256, false, CERT_TYPE_SINGLE, "Bo Sm2");
    // Without the CSP in the list the container is not searched.
    Bstr dn;
    EXPECT_EQ(Hex(kNoCandidate), Hex(Select(u"CN=Bo Sm2", dn)));
    // The failed selection has left nothing selected, so there are no details to ask for.
    Info(u"CertType", kNotReady);

    VARIANT_BOOL b = VARIANT_FALSE;
    ASSERT_EQ(VELM_OK, agent->VELM_SetCSPList(B(sm2), &b));
    Bstr listing;
    ASSERT_EQ(VELM_OK, agent->VELM_GetAllCertInfo(&listing));
    const std::u16string all = listing.Text();
    const size_t first = all.find(u"Bo Sm2");
    ASSERT_NE(std::u16string::npos, first);
    // A second hit from first + 1 on would mean that the certificate is listed twice.
    EXPECT_EQ(std::u16string::npos, all.find(u"Bo Sm2", first + 1));

    Bstr dn2;
    ASSERT_EQ(VELM_OK, Select(u"CN=Bo Sm2", dn2));
    EXPECT_EQ(u"SM2", Info(u"CertType"));
    EXPECT_EQ(sm2, Info(u"CSPName"));
    {
        // The plug-in has no list: it searches every non-Microsoft CSP's containers.
        CCryptoAgent plugIn(EnrollEdition::PlugIn);
        std::u16string issuer, serial;
        Bstr found;
        ASSERT_EQ(VELM_OK,
                  plugIn.VELM_SelectCertificate(B(u"CN=Bo Sm2"), B(issuer), B(serial), &found));
        Bstr type;
        EXPECT_EQ(VELM_OK, plugIn.VELM_GetSelectCertInfo(B(u"CSPName"), &type));
        EXPECT_EQ(sm2, type.Text());
    }

    // SM2 ignores the hash name and signs the text's UTF-8 bytes with SM3.
    const std::string text = "SM2 \xE7\xAD\xBE\xE5\x90\x8D text";
    for (VARIANT_BOOL attach : {VARIANT_TRUE, VARIANT_FALSE}) {
        SCOPED_TRACE(attach);
        Bytes der = Sign(text, u"MD5", attach);
        // The bare signature is checked against the raw text with the certificate's key, so this
        // check does not depend on openssl accepting the SignedData around it.
        WriteFile(Path("sm2.sig"), Sm2SignatureOf(der));
        WriteFile(Path("sm2.data"), Bytes(text.begin(), text.end()));
        // The certificate file is used again after the loop as the recipient key of the
        // encryption.
        WritePem(Path("sm2.pem"), cert);
        int status = 0;
        // With -rawin openssl hashes the file itself. SM2 mixes the signer's identity and public
        // key into that hash, so distid must equal the identity used in signing or a good
        // signature would be refused.
        std::string out = RunCommand("openssl pkeyutl -verify -certin -inkey " + Path("sm2.pem") +
                                         " -rawin -digest sm3 -pkeyopt distid:1234567812345678 "
                                         "-in " +
                                         Path("sm2.data") + " -sigfile " + Path("sm2.sig"),
                                     &status);
        EXPECT_EQ(0, status) << out;
    }

    // Ciphertexts made by openssl: DER SM2Cipher, and the same in the CSP's layout.
    const std::u16string serial = Info(u"SerialNumber");
    const std::string secret = "SM2 \xE5\xAF\x86 secret";
    WriteFile(Path("plain"), Bytes(secret.begin(), secret.end()));
    int status = 0;
    std::string out = RunCommand("openssl pkeyutl -encrypt -certin -inkey " + Path("sm2.pem") +
                                     " -in " + Path("plain") + " -out " + Path("ct.der"),
                                 &status);
    ASSERT_EQ(0, status) << out;
    const Bytes der = ReadFile(Path("ct.der"));
    EXPECT_EQ(U16(secret), DecryptMsg(der, serial));
    EXPECT_EQ(U16(secret), DecryptMsg(testca::Sm2CipherRaw(der, false), serial));

    // SEQUENCE { x, y, hash, text } rebuilt with changed parts.
    auto rebuild = [&der](bool bLongX, size_t cbHash) {
        const unsigned char* p = der.data();
        long len = 0;
        int tag = 0, cls = 0;
        // The first call steps over the header of the outer SEQUENCE and leaves p at x; the loop
        // then reads the four parts one after the other.
        ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
        Bytes parts[4];
        for (Bytes& part : parts) {
            ASN1_get_object(&p, &len, &tag, &cls, der.data() + der.size() - p);
            part.assign(p, p + len);
            p += len;
        }
        Bytes& x = parts[0];
        // DER puts a zero byte before an integer whose top bit is set, so x may have 33 bytes, and
        // it drops leading zeros, so x may have fewer than 32. Both are brought to exactly 32: 33
        // loses its first byte, 31 gains one zero.
        while (x.size() > 32)
            x.erase(x.begin());
        x.insert(x.begin(), 32 - x.size(), 0);
        // Gives 33 bytes whatever the top bit of x is, so the zero may be one that strict DER
        // would not have.
        if (bLongX) x.insert(x.begin(), 0);
        parts[2].resize(cbHash);
        Bytes body;
        const unsigned char tags[4] = {0x02, 0x02, 0x04, 0x04};
        for (int i = 0; i < 4; ++i) {
            body.push_back(tags[i]);
            // A single length byte is enough below 128. The 17-byte secret with x and y of 33
            // bytes gives 35 + 35 + 34 + 19 = 123 at most, so the outer length fits as well.
            body.push_back(static_cast<unsigned char>(parts[i].size()));
            body.insert(body.end(), parts[i].begin(), parts[i].end());
        }
        Bytes seq{0x30, static_cast<unsigned char>(body.size())};
        seq.insert(seq.end(), body.begin(), body.end());
        return seq;
    };
    // The shared routine with the layout named: only that layout is read.
    {
        // Opens the container Enroll made last, so the routine works with the private key that
        // belongs to the certificate.
        CryptProvHandle provider;
        ASSERT_TRUE(CryptAcquireContextW(&provider.h, lastContainer.c_str(), sm2.c_str(),
                                         PROV_RSA_FULL, 0));
        const Bytes csp = testca::Sm2CipherRaw(der, false);
        // The order SM2 encryption writes (x || y || C2 || C3), kept raw in an envelope.
        const Bytes raw = testca::Sm2CipherRaw(der, true);
        // The table refers to csp, raw and der without copying them; all three are declared before
        // it and outlive it.
        struct Layout {
            const char* what;
            const Bytes& cipher;
            DWORD dwLayout;
            bool bOpens;
        } layouts[] = {
            {"CSP bytes as CSP", csp, SM2_CIPHER_LAYOUT_CSP, true},
            {"encryption order as CSP, reordered on refusal", raw, SM2_CIPHER_LAYOUT_CSP, true},
            {"encryption order as DER", raw, SM2_CIPHER_LAYOUT_DER, false},
            {"DER as DER", der, SM2_CIPHER_LAYOUT_DER, true},
            {"DER as CSP", der, SM2_CIPHER_LAYOUT_CSP, false},
            {"CSP bytes as DER", csp, SM2_CIPHER_LAYOUT_DER, false},
            {"CSP bytes as either", csp, SM2_CIPHER_LAYOUT_EITHER, true},
        };
        for (const Layout& l : layouts) {
            SCOPED_TRACE(l.what);
            BYTE* pb = nullptr;
            DWORD cb = 0;
            const ErrorCode code =
                DecryptSM2SessionKey(provider.h, AT_KEYEXCHANGE, l.cipher.data(),
                                     static_cast<DWORD>(l.cipher.size()), l.dwLayout, &pb, &cb);
            // Takes over the new[] buffer at once, so it is freed whichever checks fail below.
            std::unique_ptr<BYTE[]> owner(pb);
            EXPECT_EQ(l.bOpens, code == VELM_OK) << Hex(code);
            if (l.bOpens) {
                EXPECT_EQ(secret, std::string(pb, pb + cb));
                // The byte after the counted length is a zero that cb does not include, so the
                // plaintext can also be read as a C string.
                EXPECT_EQ(0, pb[cb]);
            } else {
                EXPECT_EQ(nullptr, pb);
            }
        }
        BYTE* pb = nullptr;
        DWORD cb = 0;
        // A layout value outside the known ones gets its own code even though the ciphertext is
        // good DER, and no buffer is handed out.
        EXPECT_EQ(Hex(VELM_E_INVALID_ENVELOPE_TYPE),
                  Hex(DecryptSM2SessionKey(provider.h, AT_KEYEXCHANGE, der.data(),
                                           static_cast<DWORD>(der.size()), 0x30000, &pb, &cb)));
        EXPECT_EQ(nullptr, pb);
    }

    // The rows own their bytes, as rebuild returns temporaries. A zero in front of x is tolerated;
    // a short hash inside a readable SEQUENCE is a decoding error, distinct from the code for
    // bytes that fit neither layout.
    struct Row {
        const char* what;
        Bytes cipher;
        ErrorCode code;
    } rows[] = {
        {"X of 33 bytes with a leading zero", rebuild(true, 32), VELM_OK},
        {"hash of 31 bytes", rebuild(false, 31), VELM_E_ASN1_DECODE_FAILED},
        {"neither layout", Bytes(120, 0x5A), kNeitherLayout},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::u16string plain = DecryptMsg(row.cipher, serial, row.code);
        if (row.code == VELM_OK) {
            EXPECT_EQ(U16(secret), plain);
        }
    }
}

// The dialog's calls as a test double sees them.
struct DialogCalls {
    // Record is a static function without an object, so what it sees is kept in static members.
    // These outlast a test, hence Reset before each use.
    static inline std::vector<HWND> parents;
    static inline std::vector<DWORD> modes;
    static inline int nFailFirst = 0;
    // Notes the parent and mode of each call, then fails or picks the last candidate. The
    // duplicated context gives the caller a reference of its own, independent of the candidate
    // list.
    static ErrorCode Record(const SelectCertificateDialogParams* pParams,
                            const std::vector<PCCERT_CONTEXT>& vecCandidates,
                            PCCERT_CONTEXT* ppChosen)
    {
        parents.push_back(pParams->hWndParent);
        modes.push_back(pParams->dwParentMode);
        // The counter drops on every call. Starting from 1 the first call fails and the second
        // succeeds; starting from 2 both fail.
        if (nFailFirst-- > 0) return kNoWindow;
        *ppChosen = CertDuplicateCertificateContext(vecCandidates.back());
        return VELM_OK;
    }
    static void Reset(int nFail)
    {
        parents.clear();
        modes.clear();
        nFailFirst = nFail;
    }
};

// Two certificates whose subjects share the start "Cy" make the search ambiguous, which brings in
// the dialog and its outcomes: a choice, a cancel and a window that cannot be made.
TEST_F(CertificateUse, SelectionFiltersDialogAndRefusals)
{
    Enroll(MS_ENHANCED_PROV_W, 1024, true, CERT_TYPE_SINGLE, "Cy One, O=Zelvane, C=CN");
    Enroll(MS_ENHANCED_PROV_W, 1024, true, CERT_TYPE_SINGLE, "Cy Two");

    // A filter written without blanks after the commas finds the certificate; "#" alternatives.
    Bstr dn;
    ASSERT_EQ(VELM_OK, Select(u"CN=Cy One,O=Zelvane", dn));
    EXPECT_EQ(u"CN=Cy One, O=Zelvane, C=CN", dn.Text());

    // Two candidates: the dialog; the automation picks the second row.
    QueueAutomationAnswer(IDD_SELECT_CERTIFICATE, {ChooseRow(1), PressButton(IDOK)});
    Bstr dn2;
    ASSERT_EQ(VELM_OK, Select(u"CN=Cy One#CN=Cy Two", dn2));
    // Either subject will do, as the test does not rely on which certificate sits in the second
    // row.
    EXPECT_FALSE(dn2.Text().empty());
    // The queued answer has been used up, which shows that the dialog did come up.
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    // Cancelled: no selection.
    QueueAutomationAnswer(IDD_SELECT_CERTIFICATE, {PressButton(IDCANCEL)});
    Bstr dn3;
    EXPECT_EQ(Hex(kCancelled), Hex(Select(u"CN=Cy", dn3)));
    // The selection made just before is gone too: cancelling does not fall back to it.
    Info(u"CertType", kNotReady);

    // A dialog that could not be made is tried once more, on the active window.
    agent->SetSelectDialog(&DialogCalls::Record);
    for (int nFail : {1, 2}) {
        SCOPED_TRACE(nFail);
        DialogCalls::Reset(nFail);
        Bstr dn4;
        EXPECT_EQ(Hex(nFail == 1 ? VELM_OK : kNoWindow), Hex(Select(u"CN=Cy", dn4)));
        // Both rounds make two calls: with 1 the second succeeds, with 2 it fails and its code is
        // returned, with no third attempt.
        ASSERT_EQ(2u, DialogCalls::parents.size());
        EXPECT_EQ(GetActiveWindow(), DialogCalls::parents[1]);
        EXPECT_EQ(SELECT_CERTIFICATE_PARENT_GIVEN, DialogCalls::modes[0]);
    }
    // The plug-in has no second attempt and no parent; a serial that is no hex fails before any
    // search.
    agent = std::make_unique<CCryptoAgent>(EnrollEdition::PlugIn);
    agent->SetSelectDialog(&DialogCalls::Record);
    DialogCalls::Reset(1);
    Bstr dn5;
    EXPECT_EQ(Hex(kNoWindow), Hex(Select(u"CN=Cy", dn5)));
    ASSERT_EQ(1u, DialogCalls::parents.size());
    EXPECT_EQ(nullptr, DialogCalls::parents[0]);
    // This time the double would succeed, so an empty call list shows that the bad serial number
    // stopped the selection before the dialog.
    DialogCalls::Reset(0);
    Bstr dn6;
    EXPECT_NE(VELM_OK, Select(u"CN=Cy", dn6, u"0xZZ"));
    EXPECT_TRUE(DialogCalls::parents.empty());
}

// The dialog's choice as a test double makes it: an ECDSA certificate, neither RSA nor SM2.
struct EcdsaChoice {
    // Must be filled before the agent calls Choose, which has no other way to get the certificate.
    static inline Bytes der;
    static ErrorCode Choose(const SelectCertificateDialogParams*,
                            const std::vector<PCCERT_CONTEXT>&, PCCERT_CONTEXT* ppChosen)
    {
        *ppChosen = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()));
        return *ppChosen != nullptr ? VELM_OK : E_FAIL;
    }
};

TEST_F(CertificateUse, CertificateOfNeitherAlgorithmIsNotSelected)
{
    // With no candidate at all the selection would end in kNoCandidate before the dialog double is
    // called, so one RSA certificate has to be there.
    Enroll(MS_ENHANCED_PROV_W, 1024, true, CERT_TYPE_SINGLE, "Ed Rsa");
    int status = 0;
    std::string out = RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -keyout " +
            Path("ec.key") + " -outform DER -out " + Path("ec.der") + " -subj /CN=Ecc",
        &status);
    ASSERT_EQ(0, status) << out;
    EcdsaChoice::der = ReadFile(Path("ec.der"));
    agent->SetSelectDialog(&EcdsaChoice::Choose);
    Bstr dn;
    EXPECT_EQ(Hex(kBadKeyAlg), Hex(Select(u"", dn)));
    // The subject of the refused certificate is still handed back, yet nothing counts as selected
    // afterwards.
    EXPECT_EQ(u"CN=Ecc", dn.Text());
    Info(u"CertType", kNotReady);
}

// Signs and decrypts two distinctive texts while the trace is captured, then searches the trace
// for them.
TEST_F(CertificateUse, NeitherSignedDataNorPlaintextReachesTheTrace)
{
    const Bytes cert = Enroll(MS_ENHANCED_PROV_W, 1024, true, CERT_TYPE_SINGLE, "Di Trace");
    Bstr dn;
    ASSERT_EQ(VELM_OK, Select(u"CN=Di Trace", dn));
    const std::u16string serial = Info(u"SerialNumber");
    WritePem(Path("cert.pem"), cert);
    const std::string secret = "PlaintextNeedle4711";
    WriteFile(Path("plain"), Bytes(secret.begin(), secret.end()));
    int status = 0;
    RunCommand("openssl cms -encrypt -des3 -binary -outform DER -in " + Path("plain") + " -out " +
                   Path("env.der") + " " + Path("cert.pem"),
               &status);
    ASSERT_EQ(0, status);
    std::string text;
    {
        // The scope limits the capture to the two calls under test; the text is taken out before
        // it ends.
        TraceCapture trace(0xFFFFFFFF);
        Sign("SignedNeedle0815", u"SHA-256", VARIANT_TRUE);
        EXPECT_EQ(U16(secret), DecryptMsg(ReadFile(Path("env.der")), serial));
        text = trace.Text();
    }
    // Without this check a capture that recorded nothing would pass the searches below.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find("SignedNeedle0815"));
    EXPECT_EQ(std::string::npos, text.find("PlaintextNeedle4711"));
    // Nor in the UTF-16 form.
    const std::string wide("P\0l\0a\0i\0n", 9);
    // The explicit length of 9 covers five letters and the four zeros between them; without it the
    // string would stop after the P.
    EXPECT_EQ(std::string::npos, text.find(wide));
}

TEST_F(CertificateUse, ArgumentsAndMissingSelections)
{
    std::u16string empty;
    // Every failure still hands back a BSTR.
    auto code = [](auto call) {
        Bstr out;
        const ErrorCode nResult = call(&out);
        EXPECT_NE(nullptr, out.p);
        return Hex(nResult);
    };
    // -1 is VARIANT_TRUE. The arguments are good here, so the missing selection is what gets
    // reported.
    EXPECT_EQ(Hex(kNotReady),
              code([&](BSTR* p) { return agent->VELM_SignMsgPKCS7(B(u"x"), B(u"SHA-1"), -1, p); }));
    // Nothing is selected here either, but the empty text is reported first: arguments are checked
    // before the selection.
    EXPECT_EQ(Hex(E_INVALIDARG), code([&](BSTR* p) {
                  return agent->VELM_SignMsgPKCS7(B(empty), B(u"SHA-1"), -1, p);
              }));
    EXPECT_EQ(Hex(E_INVALIDARG),
              code([&](BSTR* p) { return agent->VELM_GetSelectCertInfo(B(empty), p); }));
    EXPECT_EQ(Hex(kNotReady),
              code([&](BSTR* p) { return agent->VELM_GetSelectCertInfo(B(u"CertType"), p); }));
    // "AAAA" is well-formed Base64, which leaves the empty serial number as the reason for the
    // refusal.
    EXPECT_EQ(Hex(E_INVALIDARG),
              code([&](BSTR* p) { return agent->VELM_DecryptMsg(B(u"AAAA"), B(empty), p); }));
    EXPECT_EQ(Hex(E_INVALIDARG),
              code([&](BSTR* p) { return agent->VELM_DecryptMsg(B(empty), B(u"01"), p); }));
    // An empty store: no candidate for either selection.
    Bstr dn;
    EXPECT_EQ(Hex(kNoCandidate), Hex(Select(u"", dn)));
    // Forty bytes of 1 are no ciphertext in either layout, yet the missing certificate is what
    // gets reported, not the format.
    EXPECT_EQ(u"", DecryptMsg(Bytes(40, 1), u"01", kNoCandidate));
}

} // namespace
