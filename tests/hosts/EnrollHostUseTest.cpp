// Enrollment end to end through CertEnrollmentHost.WQ.x86 over pipes, as a page does it: the
// request in one conversation, the OpenSSL-only authority (tests/support/TestCa.h) between, and
// in the next conversation the import, the listing, the selection, signing and decryption.
// openssl verifies every signature and makes every ciphertext the host opens.
#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/WinCrypt.h"
#include "tests/agent/enroll/EnrollTestSupport.h"
#include "tests/support/QuietConversation.h"
#include "tests/support/TestCa.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using testca::Bytes;

// Each name is used twice: sent to the host as the provider setting, and compared or opened on the
// test's side. It has to match the provider's registered name exactly.
constexpr char kMsEnhanced[] = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char kVendorRsa[] = "ZELVANE RSA CSP v1.0";
constexpr char kSm2Csp[] = "ZELVANE SM2 CSP v1.0";

// A parameter: a number, true / false, or a string.
struct Param {
    // Decides the JSON type that Call writes. The host tells the types apart: a key length sent as
    // a string is refused.
    enum { Text, Number, Flag } kind;
    std::string text;
    long number = 0;
    // The constructors are implicit so that a braced list can mix kinds, as in {1, cert,
    // container}. This overload is needed for literals: without it a const char* would convert to
    // bool and "SM2" would be sent as true.
    Param(const char* s) : kind(Text), text(s) {}
    Param(std::string s) : kind(Text), text(std::move(s)) {}
    Param(int n) : kind(Number), number(n) {}
    // Shares the number field with the Number kind, as 1 or 0; kind tells the two apart.
    Param(bool b) : kind(Flag), number(b ? 1 : 0) {}
};

// Writes each parameter with the type it was given, so the text "04" stays a string and does not
// turn into 4. A call without parameters still sends an empty "params" array, because the host
// refuses a request that has none.
std::string Call(const std::string& function, const std::vector<Param>& params = {})
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(json.get(), "function", function.c_str());
    cJSON* array = cJSON_AddArrayToObject(json.get(), "params");
    for (const Param& p : params) {
        cJSON_AddItemToArray(array, p.kind == Param::Text     ? cJSON_CreateString(p.text.c_str())
                                    : p.kind == Param::Number ? cJSON_CreateNumber(p.number)
                                                              : cJSON_CreateBool(p.number != 0));
    }
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(json.get()),
                                                      cJSON_free);
    return text.get();
}

// The defaults describe a failed call, so a response that is missing or cannot be parsed is not
// taken for success. A string result fills text and a boolean fills flag; the other one keeps its
// default.
struct Answer {
    int code = -1;
    std::string text;
    bool flag = false;
};

Answer Parse(const std::string& response)
{
    Answer a;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(response.c_str()),
                                                         cJSON_Delete);
    const cJSON* code = cJSON_GetObjectItem(json.get(), "errorcode");
    const cJSON* result = cJSON_GetObjectItem(json.get(), "result");
    if (code != nullptr) a.code = static_cast<int>(static_cast<unsigned>(code->valuedouble));
    if (cJSON_IsString(result)) a.text = result->valuestring;
    a.flag = cJSON_IsTrue(result);
    return a;
}

// The exchange public key a double request carries in its second attribute.
Bytes ExchangeKeyOf(const Bytes& request)
{
    // Walks down the DER one level at a time and returns an empty value as soon as the shape
    // differs. The count checks come before each index, so a single request or a damaged one ends
    // here quietly; callers notice when no key can be made from the result.
    RequestParts parts = SplitRequest(request);
    if (!parts.ok) return {};
    std::vector<Tlv> info = Children(parts.info);
    if (info.size() != 4) return {};
    // The fourth field holds the attributes. A double request has two, and the second one carries
    // the exchange key.
    std::vector<Tlv> attributes = Children(info[3]);
    if (attributes.size() != 2) return {};
    std::vector<Tlv> attribute = Children(attributes[1]);
    if (attribute.size() != 2) return {};
    std::vector<Tlv> value = Children(attribute[1]);
    if (value.size() != 1) return {};
    std::vector<Tlv> pair = Children(value[0]);
    if (pair.size() != 2) return {};
    // Returns the content of the pair's second element without its tag and length, the form handed
    // to TemporaryPublicKey.
    return Bytes(pair[1].content, pair[1].content + pair[1].length);
}

// Shares the steps of an enrollment between the tests: a first conversation for the request, files
// and openssl commands in the profile's directory, and checks that look into the certificate store
// and the key containers from the test's process.
class EnrollHostUse : public ::testing::Test {
protected:
    EnrollProfile profile;

    std::string Path(const std::string& name) const { return profile.Dir() + "/" + name; }

    // Runs one conversation and parses each response. An env argument replaces the default list,
    // so a caller that passes one has to repeat LC_ALL.
    std::vector<Answer> Converse(const std::vector<std::string>& requests,
                                 const std::vector<std::string>& env = {"LC_ALL=C"})
    {
        std::vector<Answer> answers;
        for (const std::string& r : ConverseQuietly(ZELVANE_ENROLL_HOST_PROGRAM, env, requests))
            answers.push_back(Parse(r));
        EXPECT_EQ(requests.size(), answers.size());
        // Tests index the answers without further checks. Padding to the number of requests gives
        // a missing one the failed default, code -1, instead of an access past the end. The count
        // itself is checked with EXPECT because gtest's ASSERT cannot be used in a function that
        // returns a value.
        answers.resize(requests.size());
        return answers;
    }

    // The first conversation: settings and the request; the request's DER and its container.
    void Request(const char* csp, int nLength, bool bRSA, int nCertType, const std::string& dn,
                 Bytes& request, std::string& container)
    {
        // The answers used are 0, the provider list, 3, the request, and 4, the container. The
        // container is asked for last, after the request whose keys it holds. Both are handed back
        // through the reference parameters, replacing what an earlier call stored there.
        std::vector<Answer> a = Converse(
            {Call("VELM_GetCSPInfo"), Call("VELM_SetCSPInfo", {nLength, csp}),
             Call("VELM_SetKeyAlgorithm", {bRSA ? "RSA" : "SM2"}),
             Call("VELM_PKCS10CertRequisition", {dn, nCertType, 0}), Call("VELM_GetContainer")});
        EXPECT_EQ(0, a[0].code);
        EXPECT_NE(std::string::npos, a[0].text.find(csp));
        EXPECT_EQ(0, a[3].code);
        request = RequestDer(a[3].text);
        container = a[4].text;
    }

    // These two calls open the second conversation, so the answers to what a test adds start at
    // index 2.
    std::vector<std::string> Settings(const char* csp, int nLength, bool bRSA)
    {
        return {Call("VELM_SetCSPInfo", {nLength, csp}),
                Call("VELM_SetKeyAlgorithm", {bRSA ? "RSA" : "SM2"})};
    }

    // Leaves name.der and name.pem in the profile's directory; the openssl helpers below refer to
    // the certificate by the same name. A failed ASSERT leaves this helper but not the test that
    // called it.
    void WritePem(const std::string& name, const Bytes& der)
    {
        WriteFile(Path(name + ".der"), std::string(der.begin(), der.end()));
        int status = 0;
        std::string out = RunCommand("openssl x509 -inform DER -in " + Path(name + ".der") +
                                         " -out " + Path(name + ".pem"),
                                     &status);
        ASSERT_EQ(0, status) << out;
    }

    // An openssl envelope (RSA: CMS with 3DES) or SM2 ciphertext (DER SM2Cipher) of the text.
    Bytes OpensslEncrypt(const std::string& certName, const std::string& text, bool bRSA)
    {
        WriteFile(Path("plain"), text);
        const std::string cert = Path(certName + ".pem");
        int status = 0;
        // -binary keeps the text's bytes as they are; without it openssl would convert line
        // endings as for mail. The files "plain" and "ct" are reused by each call, so the result
        // is returned as bytes.
        std::string out = RunCommand(bRSA ? "openssl cms -encrypt -des3 -binary -outform DER -in " +
                                                Path("plain") + " -out " + Path("ct") + " " + cert
                                          : "openssl pkeyutl -encrypt -certin -inkey " + cert +
                                                " -in " + Path("plain") + " -out " + Path("ct"),
                                     &status);
        EXPECT_EQ(0, status) << out;
        const std::string ct = ReadFile(Path("ct"));
        return Bytes(ct.begin(), ct.end());
    }

    // Checks the signature and then compares what openssl extracted with the expected content. For
    // an attached signature this shows that the right text is embedded; for a detached one openssl
    // has to be given the text.
    bool CmsVerifies(const std::string& base64, const std::string& content, bool bAttached)
    {
        const Bytes der = testca::Base64Decode(base64);
        WriteFile(Path("sig.p7"), std::string(der.begin(), der.end()));
        WriteFile(Path("content"), content);
        // -noverify skips the check of the signer's certificate chain, since the test authority is
        // no trusted root. The signature over the content is still verified.
        std::string command = "openssl cms -verify -noverify -binary -inform DER -in " +
                              Path("sig.p7") + " -out " + Path("out");
        if (!bAttached) command += " -content " + Path("content");
        int status = 0;
        std::string out = RunCommand(command, &status);
        EXPECT_EQ(0, status) << out;
        return status == 0 && ReadFile(Path("out")) == content;
    }

    // OpenSSL's SM2 (default identity) over the content, with the signature of the SignedData.
    bool Sm2Verifies(const std::string& base64, const std::string& content,
                     const std::string& certName)
    {
        // Descends from ContentInfo through its second field into the SignedData, whose last
        // element is the set of signers, and takes the first signer from it.
        const Bytes der = testca::Base64Decode(base64);
        std::vector<Tlv> outer = Children(der.data(), static_cast<long>(der.size()));
        if (outer.size() != 1) return false;
        std::vector<Tlv> info = Children(outer[0]);
        if (info.size() != 2) return false;
        std::vector<Tlv> signedData = Children(Children(info[1])[0]);
        std::vector<Tlv> signer = Children(Children(signedData.back())[0]);
        // Five fields mean version, issuer and serial, digest algorithm, signature algorithm and
        // signature, with no signed attributes. The signature then covers the content directly,
        // which is why the plain content can be handed to openssl. Signed attributes would add a
        // field and make this return false.
        if (signer.size() != 5) return false;
        // Just the content of the OCTET STRING is written, because that is the signature openssl
        // expects in the file.
        WriteFile(Path("sm2.sig"),
                  std::string(signer[4].content, signer[4].content + signer[4].length));
        WriteFile(Path("sm2.data"), content);
        int status = 0;
        std::string out =
            RunCommand("openssl pkeyutl -verify -certin -inkey " + Path(certName + ".pem") +
                           " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " +
                           Path("sm2.data") + " -sigfile " + Path("sm2.sig"),
                       &status);
        EXPECT_EQ(0, status) << out;
        return status == 0;
    }

    // The certificates of "MY" (this test shares the host's profile).
    static size_t MyCount()
    {
        CertStorePtr store(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
        size_t n = 0;
        // CertEnumCertificatesInStore frees the context passed to it and returns the next one.
        // Running to the end therefore leaves nothing to free, while leaving the loop early would.
        // A store that did not open counts as 0.
        for (PCCERT_CONTEXT p = nullptr;
             store && (p = CertEnumCertificatesInStore(store.get(), p)) != nullptr;)
            ++n;
        return n;
    }

    static Bytes ContainerCertificate(const char* csp, const std::string& container,
                                      DWORD dwKeySpec)
    {
        const std::u16string wcsp(csp, csp + std::string(csp).size());
        const std::u16string wcontainer(container.begin(), container.end());
        // The key is declared after the provider and so is destroyed before it.
        CryptProvHandle prov;
        CryptKeyHandle key;
        DWORD cb = 0;
        // The last call has no buffer and just asks for the size, which the second call then uses.
        // A missing container, key or certificate gives an empty value, which cannot equal an
        // issued certificate.
        if (!CryptAcquireContextW(&prov.h, wcontainer.c_str(), wcsp.c_str(), PROV_RSA_FULL, 0) ||
            !CryptGetUserKey(prov.h, dwKeySpec, &key.h) ||
            !CryptGetKeyParam(key.h, KP_CERTIFICATE, nullptr, &cb, 0))
            return {};
        Bytes cert(cb);
        CryptGetKeyParam(key.h, KP_CERTIFICATE, cert.data(), &cb, 0);
        return cert;
    }
};

// Takes one RSA certificate through the whole path: request, import, listing, selection, six
// signatures and a decryption.
TEST_F(EnrollHostUse, RsaSingleCertificate)
{
    Bytes request;
    std::string container;
    Request(kMsEnhanced, 2048, true, 1, "CN=Ann Host,O=Zelvane,C=CN", request, container);
    WriteFile(Path("req.der"), std::string(request.begin(), request.end()));
    int status = 0;
    std::string out =
        RunCommand("openssl req -verify -noout -inform DER -in " + Path("req.der"), &status);
    ASSERT_EQ(0, status) << out;

    testca::Authority ca;
    // A single certificate serves both purposes here, so it needs the usage for signing and the
    // one for encryption.
    ca.SetKeyUsage("digitalSignature,keyEncipherment");
    // Chosen so that the text form can be checked: 0x01A2 must appear as "01a2", in lower case and
    // with its leading zero. The decryption call names the certificate by that same text.
    ca.SetNextSerial(0x01A2);
    const Bytes cert = ca.IssueForRequest(request);
    WritePem("cert", cert);
    // The bytes E6 96 87 are one character in UTF-8, so a conversion that is not UTF-8 on the way
    // through the host would show. The space after \x87 ends the escape; a hex digit there would
    // become part of it.
    const std::string secret = "secret \xE6\x96\x87 text";
    const std::string envelope = testca::Base64(OpensslEncrypt("cert", secret, true));
    const std::string text = "signed \xE6\x96\x87 text";

    // A new conversation is a new host: the settings again, then the import.
    std::vector<std::string> second = Settings(kMsEnhanced, 2048, true);
    // The leading 1 is the certificate type of the request; the double tests pass 2 here and in
    // Request.
    second.push_back(Call("VELM_ImportSignCert", {1, testca::Base64(cert), container}));
    second.push_back(Call("VELM_GetAllCertInfo"));
    // The information and signing calls that follow work on the selected certificate, so the
    // selection has to come before them. The filter leaves out C=CN, which shows that a part of
    // the subject is enough.
    second.push_back(Call("VELM_SelectCertificate", {"CN=Ann Host,O=Zelvane", "", ""}));
    // Runs parallel to expected below, entry for entry. The letter case varies on purpose of the
    // check, as "SubjectDN" and "subjectcn" must both be understood.
    const char* types[] = {"SubjectDN", "subjectcn", "IssuerDN",    "serialnumber",
                           "CSPName",   "CertType",  "CertContent", "SubjectKeyID"};
    for (const char* type : types)
        second.push_back(Call("VELM_GetSelectCertInfo", {type}));
    struct Signing {
        const char* hash;
        bool bAttached;
    } signings[] = {{"SHA-1", true},    {"SHA-1", false},  {"SHA-256", true},
                    {"SHA-256", false}, {"SHA-512", true}, {"SHA-512", false}};
    for (const Signing& s : signings)
        second.push_back(Call("VELM_SignMsgPKCS7", {text, s.hash, s.bAttached}));
    second.push_back(Call("VELM_DecryptMsg", {envelope, "01a2"}));

    const std::vector<Answer> all = Converse(second);
    // Drops the two settings. What remains is 0 the import, 1 the list, 2 the selection, 3 to 10
    // the eight information answers, 11 to 16 the six signatures and 17 the decryption.
    const std::vector<Answer> a(all.begin() + 2, all.end());
    EXPECT_TRUE(a[0].flag) << a[0].code;
    EXPECT_NE(std::string::npos, a[1].text.find("CN=Ann Host, O=Zelvane, C=CN;01a2;"));
    EXPECT_NE(std::string::npos, a[1].text.find(kMsEnhanced));
    EXPECT_EQ("CN=Ann Host, O=Zelvane, C=CN", a[2].text);
    const std::string expected[] = {"CN=Ann Host, O=Zelvane, C=CN",
                                    "Ann Host",
                                    "CN=Test Enrollment CA",
                                    "01a2",
                                    kMsEnhanced,
                                    "RSA",
                                    testca::Base64(cert),
                                    ""};
    for (size_t i = 0; i < std::size(types); ++i) {
        SCOPED_TRACE(types[i]);
        EXPECT_EQ(0, a[3 + i].code);
        // An empty expectation skips the comparison. That is the case for SubjectKeyID, which is
        // checked after the loop by its length of 40.
        if (!expected[i].empty()) {
            EXPECT_EQ(expected[i], a[3 + i].text);
        }
    }
    EXPECT_EQ(40u, a[3 + 7].text.size());
    for (size_t i = 0; i < std::size(signings); ++i) {
        SCOPED_TRACE(signings[i].hash);
        // Skips the import, list, selection and information answers: the first signature is at 3 +
        // 8 + 0 = 11.
        const Answer& s = a[3 + std::size(types) + i];
        ASSERT_EQ(0, s.code);
        EXPECT_TRUE(CmsVerifies(s.text, text, signings[i].bAttached));
    }
    EXPECT_EQ(0, a.back().code);
    EXPECT_EQ(secret, a.back().text);
}

// Runs a double enrollment on two RSA providers. The signing key is made by the host, the
// encryption key by the authority, and the second comes back wrapped for the exchange key in the
// request.
TEST_F(EnrollHostUse, RsaDoubleCertificates)
{
    struct Flow {
        const char* csp;
        int nLength;
        bool bInMy; // the Microsoft CSP's certificates go to "MY", the vendor's stay in the keys
    } flows[] = {{kMsEnhanced, 1024, true}, {kVendorRsa, 2048, false}};
    for (const Flow& f : flows) {
        SCOPED_TRACE(f.csp);
        // Taken before the import, because certificates of other passes may already be in the
        // store and just the difference says something about this one.
        const size_t before = MyCount();
        Bytes request;
        std::string container;
        Request(f.csp, f.nLength, true, 2, "CN=Bea Double", request, container);
        testca::PKey exchange = testca::TemporaryPublicKey(ExchangeKeyOf(request), true);
        ASSERT_TRUE(exchange);

        // A new authority for each pass starts its serial numbers afresh, so the serial used for
        // the decryption is the same in both.
        testca::Authority ca;
        ca.SetKeyUsage("digitalSignature");
        // The signing certificate must be issued first: the encryption certificate is then this
        // authority's second and has serial 03. Changing the order would break the decryption call
        // below.
        const Bytes signCert = ca.IssueForRequest(request);
        ca.SetKeyUsage("keyEncipherment");
        testca::PKey encryptKey = testca::GenerateRsa(f.nLength);
        const Bytes encryptCert = ca.Issue(encryptKey.get(), "Bea Double");
        const std::u16string package =
            testca::RsaPackage(exchange.get(), testca::Pkcs1PrivateKey(encryptKey.get()));
        WritePem("enc", encryptCert);
        const std::string secret = "for the encryption key";
        const std::string envelope = testca::Base64(OpensslEncrypt("enc", secret, true));

        std::vector<std::string> second = Settings(f.csp, f.nLength, true);
        second.push_back(Call("VELM_ImportSignCert", {2, testca::Base64(signCert), container}));
        second.push_back(
            Call("VELM_ImportEncryptCert", {std::string(package.begin(), package.end()),
                                            testca::Base64(encryptCert), container, 0}));
        // OpenSSL does not read a double request (its attributes are no PKCS#9 SETs): the
        // authority names the signing certificate itself.
        second.push_back(Call("VELM_SelectCertificate", {"CN=Enrolled User", "", ""}));
        second.push_back(Call("VELM_SignMsgPKCS7", {"double", "SHA-256", true}));
        second.push_back(Call("VELM_DecryptMsg", {envelope, "03"}));
        const std::vector<Answer> a = Converse(second);
        EXPECT_TRUE(a[2].flag) << a[2].code;
        EXPECT_TRUE(a[3].flag) << a[3].code;
        // Selection, signing and decryption are checked just for the provider whose certificates
        // reach "MY". For the other one the answers at 4 to 6 are not looked at, and the
        // certificates are read from the container.
        if (f.bInMy) {
            // Two more than before: the signing certificate and the encryption certificate.
            EXPECT_EQ(before + 2, MyCount());
            EXPECT_EQ(0, a[4].code);
            EXPECT_TRUE(CmsVerifies(a[5].text, "double", true));
            EXPECT_EQ(0, a[6].code);
            EXPECT_EQ(secret, a[6].text);
        } else {
            // Both certificates with their keys, nothing in "MY".
            EXPECT_EQ(before, MyCount());
            EXPECT_EQ(signCert, ContainerCertificate(f.csp, container, AT_SIGNATURE));
            EXPECT_EQ(encryptCert, ContainerCertificate(f.csp, container, AT_KEYEXCHANGE));
        }
    }
}

TEST_F(EnrollHostUse, Sm2SingleAndDoubleCertificates)
{
    // Shared by both halves, so the serial numbers run on: 02 for the single certificate, 03 for
    // the signing and 04 for the encryption certificate of the double one.
    testca::Authority ca(true);
    // Single: the container's certificate listed once, selected, signing.
    Bytes request;
    std::string container;
    Request(kSm2Csp, 256, false, 1, "CN=Cai Sm2", request, container);
    ca.SetKeyUsage("digitalSignature,keyEncipherment");
    const Bytes cert = ca.IssueForRequest(request);
    WritePem("sm2", cert);
    const std::string text = "SM2 \xE7\xAD\xBE text";
    std::vector<std::string> second = Settings(kSm2Csp, 256, false);
    second.push_back(Call("VELM_ImportSignCert", {1, testca::Base64(cert), container}));
    // Names the SM2 provider ahead of the listing and the selection, whose answers below are
    // expected to include the certificate in its container.
    second.push_back(Call("VELM_SetCSPList", {kSm2Csp}));
    second.push_back(Call("VELM_GetAllCertInfo"));
    second.push_back(Call("VELM_SelectCertificate", {"CN=Cai Sm2", "", ""}));
    second.push_back(Call("VELM_GetSelectCertInfo", {"CSPName"}));
    // The hash name does not decide the digest for an SM2 key: "MD5" is passed, yet Sm2Verifies
    // checks the result with SM3.
    second.push_back(Call("VELM_SignMsgPKCS7", {text, "MD5", true}));
    std::vector<Answer> a = Converse(second);
    EXPECT_TRUE(a[2].flag) << a[2].code;
    const size_t first = a[4].text.find("CN=Cai Sm2");
    ASSERT_NE(std::string::npos, first) << a[4].text;
    // Searches again from just behind the first hit; finding nothing shows that the certificate is
    // listed once and not once for each place it could be found in.
    EXPECT_EQ(std::string::npos, a[4].text.find("CN=Cai Sm2", first + 1));
    EXPECT_EQ("CN=Cai Sm2", a[5].text);
    EXPECT_EQ(kSm2Csp, a[6].text);
    ASSERT_EQ(0, a[7].code);
    EXPECT_TRUE(Sm2Verifies(a[7].text, text, "sm2"));

    // Double: the authority's SM2 encryption key; both ciphertext layouts open.
    Request(kSm2Csp, 256, false, 2, "CN=Dan Sm2", request, container);
    // The second Request call has replaced both request and container, so this key belongs to the
    // double enrollment.
    testca::PKey exchange = testca::TemporaryPublicKey(ExchangeKeyOf(request), false);
    ASSERT_TRUE(exchange);
    ca.SetKeyUsage("digitalSignature");
    const Bytes signCert = ca.IssueForRequest(request);
    ca.SetKeyUsage("keyEncipherment");
    testca::PKey encryptKey = testca::GenerateSm2();
    const Bytes encryptCert = ca.Issue(encryptKey.get(), "Dan Sm2");
    const std::u16string package =
        testca::Sm2Package(exchange.get(), testca::Sm2Scalar(encryptKey.get()));
    WritePem("enc", encryptCert);
    const std::string secret = "SM2 \xE5\xAF\x86";
    const Bytes der = OpensslEncrypt("enc", secret, false);
    // The serial of the encryption certificate: the authority's fourth.
    second = Settings(kSm2Csp, 256, false);
    second.push_back(Call("VELM_ImportSignCert", {2, testca::Base64(signCert), container}));
    second.push_back(Call("VELM_ImportEncryptCert", {std::string(package.begin(), package.end()),
                                                     testca::Base64(encryptCert), container, 0}));
    second.push_back(Call("VELM_DecryptMsg", {testca::Base64(der), "04"}));
    // The same ciphertext once more, converted from DER to the raw layout. Both must open with the
    // key of certificate 04.
    second.push_back(
        Call("VELM_DecryptMsg", {testca::Base64(testca::Sm2CipherRaw(der, false)), "04"}));
    a = Converse(second);
    EXPECT_TRUE(a[2].flag) << a[2].code;
    EXPECT_TRUE(a[3].flag) << a[3].code;
    for (size_t i : {4u, 5u}) {
        EXPECT_EQ(0, a[i].code);
        EXPECT_EQ(secret, a[i].text);
    }
}

// Two candidates need the dialog: without a display the host takes the answer of
// ZELVANE_UI_SCRIPT, and without one the dialog ends as cancelled.
TEST_F(EnrollHostUse, TheSelectionDialogWithoutADisplay)
{
    testca::Authority ca;
    ca.SetKeyUsage("digitalSignature");
    // Each subject goes through an enrollment and import of its own. "CN=Eve" matches both, which
    // is what forces a choice, and the order of import is the order of the dialog's rows: 0 is Eve
    // One, 1 is Eve Two.
    for (const char* cn : {"CN=Eve One", "CN=Eve Two"}) {
        Bytes request;
        std::string container;
        Request(kMsEnhanced, 1024, true, 1, cn, request, container);
        std::vector<std::string> second = Settings(kMsEnhanced, 1024, true);
        second.push_back(Call("VELM_ImportSignCert",
                              {1, testca::Base64(ca.IssueForRequest(request)), container}));
        EXPECT_TRUE(Converse(second)[2].flag);
    }
    // The script is a whole environment assignment, name included, so the last row can set a
    // different variable and leave the dialog without an answer.
    struct Row {
        const char* script;
        int code;
        const char* subject;
    } rows[] = {
        {"ZELVANE_UI_SCRIPT=101:row=1,press=ok", 0, "CN=Eve Two"},
        {"ZELVANE_UI_SCRIPT=101:row=0,press=ok", 0, "CN=Eve One"},
        {"ZELVANE_UI_SCRIPT=101:press=cancel", static_cast<int>(0xA0071002), ""},
        {"ZELVANE_UI_NOTHING=1", static_cast<int>(0xA0071002), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        // Selection and query share a conversation because the selection is the host's state. The
        // list replaces Converse's default, hence LC_ALL again; the last entry concerns
        // LeakSanitizer and has no effect on a build without it.
        const std::vector<Answer> a = Converse(
            {Call("VELM_SelectCertificate", {"CN=Eve", "", ""}),
             Call("VELM_GetSelectCertInfo", {"SubjectDN"})},
            {"LC_ALL=C", row.script, "LSAN_OPTIONS=suppressions=" ZELVANE_LSAN_SUPPRESSIONS});
        EXPECT_EQ(row.code, a[0].code);
        // After a cancelled dialog nothing is selected, and the subject is expected to be empty.
        EXPECT_EQ(row.subject, a[1].text);
    }
}

} // namespace
