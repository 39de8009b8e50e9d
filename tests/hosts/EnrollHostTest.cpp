// CertEnrollmentHost.WQ.x86 over real pipes with framed JSON, as a browser drives it: the
// command table's exact answers, and requests made through it checked by openssl.
#include "tests/agent/enroll/EnrollTestSupport.h"
#include "tests/support/QuietConversation.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Six provider names joined by "||". The compiler joins the adjacent literals, so a name may be
// split between two lines, as "Provider " and "v1.0" are. The table test compares the whole
// answer, which makes the order of the names count too.
constexpr char kAllCSPs[] =
    "Microsoft Base Cryptographic Provider v1.0||Microsoft Enhanced Cryptographic Provider "
    "v1.0||Microsoft Enhanced RSA and AES Cryptographic Provider||Microsoft Strong Cryptographic "
    "Provider||ZELVANE RSA CSP v1.0||ZELVANE SM2 CSP v1.0";

class EnrollHost : public ::testing::Test {
protected:
    // Belongs to the fixture, so each test gets its own; its directory also takes the scratch
    // files written for openssl.
    EnrollProfile profile;

    // One conversation: each request's response in turn.
    std::vector<std::string> Converse(const std::vector<std::string>& requests)
    {
        return ConverseQuietly(ZELVANE_ENROLL_HOST_PROGRAM, {"LC_ALL=C"}, requests);
    }
};

// Sends the whole table through one conversation, so settings and the last error carry over from
// row to row. A row that is moved or inserted can therefore change what a later row answers.
TEST_F(EnrollHost, AnswersAsItsCommandTableSays)
{
    // Both members are complete JSON texts. The comparison is byte for byte, so member order,
    // letter case and spaces are part of what is expected.
    struct Row {
        std::string request;
        std::string response;
    };
    // The tail of the frame's own refusal, -2146893779 being 0x8009002D. It has a space after each
    // comma, which the command table's answers lack. A row puts the opening brace and the function
    // name before it; the last row writes its answer out in full because "randomId" has to come
    // before the closing brace.
    const std::string bad = R"(, "errorcode":-2146893779, "result":false})";
    // Matched names ignore case and are answered in the table's spelling: "checkHost" returns as
    // "CheckHost". A wrong number of parameters gives -1 for the commands tried here, but
    // checkHost and VELM_GetVersion accept extra ones. A wrong type gives -1610141180, and an
    // object with a "param" member stands for the value inside it. Each VELM_GetLastErrorDesc row
    // that succeeds depends on the failures above it: 2047.9 leaves -1610144768, shown as
    // 0xa0072400, and "DSA" leaves -1610144767, shown as 0xa0072401.
    const Row rows[] = {
        {R"({"function":"checkHost","params":[]})",
         R"({"function":"CheckHost","errorcode":0,"result":0})"},
        {R"({"function":"CHECKHOST","params":[1,"x"],"randomId":"r1"})",
         R"({"function":"CheckHost","errorcode":0,"result":0,"randomId":"r1"})"},
        {R"({"function":"VELM_GetVersion","params":["x",{"param":1}]})",
         R"({"function":"GetVersion","errorcode":0,"result":"3.2.0.5"})"},
        {R"({"function":"velm_getcspinfo","params":[1]})",
         R"({"function":"VELM_GetCSPInfo","errorcode":-1,"result":false})"},
        {R"({"function":"velm_getcspinfo","params":[]})",
         std::string(R"({"function":"VELM_GetCSPInfo","errorcode":0,"result":")") + kAllCSPs +
             "\"}"},
        // A key length written as a string: 0xA0073204 as a signed number.
        {R"({"function":"VELM_SetCSPInfo","params":["1024","Microsoft Base Cryptographic Provider v1.0"]})",
         R"({"function":"VELM_SetCSPInfo","errorcode":-1610141180,"result":false})"},
        {R"({"function":"VELM_SetCSPInfo","params":[1024]})",
         R"({"function":"VELM_SetCSPInfo","errorcode":-1,"result":false})"},
        {R"({"function":"VELM_SetCSPInfo","params":[{"param":1024},{"param":"Microsoft Base Cryptographic Provider v1.0"}]})",
         R"({"function":"VELM_SetCSPInfo","errorcode":0,"result":true})"},
        // The fraction is dropped: 1024.9 is 1024, which the Base CSP takes; 2047.9 is 2047.
        {R"({"function":"VELM_SetCSPInfo","params":[1024.9,"Microsoft Base Cryptographic Provider v1.0"]})",
         R"({"function":"VELM_SetCSPInfo","errorcode":0,"result":true})"},
        {R"({"function":"VELM_SetCSPInfo","params":[2047.9,"Microsoft Enhanced Cryptographic Provider v1.0"]})",
         R"({"function":"VELM_SetCSPInfo","errorcode":-1610144768,"result":false})"},
        {R"({"function":"VELM_GetLastErrorDesc","params":[]})",
         R"~({"function":"EnrollGetLastErrorDesc","errorcode":0,"result":"\n(0xa0072400)"})~"},
        {R"({"function":"VELM_SetCSPInfo","params":[{"value":1},"x"]})",
         R"({"function":"VELM_SetCSPInfo","errorcode":-1610141180,"result":false})"},
        {R"({"function":"VELM_SetKeyAlgorithm","params":["DSA"]})",
         R"({"function":"VELM_SetKeyAlgorithm","errorcode":-1610144767,"result":false})"},
        {R"({"function":"VELM_GetLastErrorDesc","params":[]})",
         R"~({"function":"EnrollGetLastErrorDesc","errorcode":0,"result":"Invalid key algorithm.\n(0xa0072401)"})~"},
        {R"({"function":"VELM_GetLastErrorDesc","params":[0]})",
         R"({"function":"EnrollGetLastErrorDesc","errorcode":-1,"result":false})"},
        {R"({"function":"VELM_SetKeyAlgorithm","params":[" rsa "]})",
         R"({"function":"VELM_SetKeyAlgorithm","errorcode":0,"result":true})"},
        {R"({"function":"VELM_PKCS10CertRequisition","params":["CN=a",3,0]})",
         R"({"function":"VELM_PKCS10CertRequisition","errorcode":-2147024809,"result":false})"},
        {R"({"function":"VELM_PKCS10CertRequisitionwithMD5","params":["CN=a",1]})",
         R"({"function":"VELM_PKCS10CertRequisitionwithMD5","errorcode":-1,"result":false})"},
        {R"({"function":"VELM_PKCS10CertRequisition","params":["CN=a",1,true]})",
         R"({"function":"VELM_PKCS10CertRequisition","errorcode":-1610141180,"result":false})"},
        {R"({"function":"VELM_GetContainer","params":[]})",
         R"({"function":"VELM_GetContainer","errorcode":0,"result":""})"},
        {R"({"function":"VELM_GetContainer","params":["x"]})",
         R"({"function":"VELM_GetContainer","errorcode":-1,"result":false})"},
        {R"({"function":"VELM_SignMsgPKCS7","params":["a","SHA-1","yes"]})",
         R"({"function":"VELM_SignMsgPKCS7","errorcode":-1610141180,"result":false})"},
        {R"({"function":"VELM_SelectCertificate","params":["a","b","c"]})",
         R"({"function":"VELM_SelectCertificate","errorcode":-1610149887,"result":false})"},
        {R"({"function":"VELM_GetSelectCertInfo","params":[1]})",
         R"({"function":"VELM_GetSelectCertInfo","errorcode":-1610141180,"result":false})"},
        {R"({"function":"VELM_DecryptMsg","params":["a"]})",
         R"({"function":"VELM_DecryptMsg","errorcode":-1,"result":false})"},
        {R"({"function":"VELM_ImportSignCert","params":[1,"","{C}"]})",
         R"({"function":"VELM_ImportSignCert","errorcode":-2147024809,"result":false})"},
        {R"({"function":"VELM_ImportSignCert","params":["1","x","{C}"]})",
         R"({"function":"VELM_ImportSignCert","errorcode":-1610141180,"result":false})"},
        {R"({"function":"VELM_ImportEncryptCert","params":["k","c","{C}"]})",
         R"({"function":"VELM_ImportEncryptCert","errorcode":-1,"result":false})"},
        {R"({"function":"VELM_SetCSPList","params":["   "]})",
         R"({"function":"VELM_SetCSPList","errorcode":0,"result":true})"},
        {R"({"function":"VELM_GetAllCertInfo","params":[]})",
         R"({"function":"VELM_GetAllCertInfo","errorcode":0,"result":""})"},
        {R"({"function":"VELM_HavePermissiontoGenerateKeyPair","params":[]})",
         R"({"function":"VELM_HavePermissiontoGenerateKeyPair","errorcode":0,"result":true})"},
        {R"({"function":"VELM_HavePermissiontoGenerateKeyPair","params":[1]})",
         R"({"function":"VELM_HavePermissiontoGenerateKeyPair","errorcode":-1,"result":false})"},
        // Names that match no row, and a request without "params", get the frame's answer.
        {R"({"function":"VELM_GetCSPInfoX","params":[]})",
         R"({"function":"VELM_GetCSPInfoX")" + bad},
        {R"({"function":"VELM_CheckCertificateChain","params":[]})",
         R"({"function":"VELM_CheckCertificateChain")" + bad},
        {R"({"function":"checkHost"})", R"({"function":"")" + bad},
        // Nor does one whose "params" is not an array.
        {R"({"function":"VELM_SetKeyAlgorithm","params":{"a":"RSA"}})",
         R"({"function":"VELM_SetKeyAlgorithm")" + bad},
        {R"({"function":"VELM_SetKeyAlgorithm","params":"RSA"})",
         R"({"function":"VELM_SetKeyAlgorithm")" + bad},
        {R"({"function":"checkHost","params":null})", R"({"function":"checkHost")" + bad},
        {R"({"function":"VELM_GetVersion","randomId":"v"})",
         R"({"function":"", "errorcode":-2146893779, "result":false, "randomId":"v"})"},
    };
    std::vector<std::string> requests;
    for (const Row& row : rows)
        requests.push_back(row.request);
    const std::vector<std::string> responses = Converse(requests);
    // Has to stop the test on a mismatch, because the loop below indexes responses by row number.
    ASSERT_EQ(std::size(rows), responses.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Names the request in a failure message; the rows have no other label.
        SCOPED_TRACE(rows[i].request);
        EXPECT_EQ(rows[i].response, responses[i]);
    }
}

// The "result" text of a response.
std::string ResultText(const std::string& response)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(response.c_str()),
                                                         cJSON_Delete);
    const cJSON* errorcode = cJSON_GetObjectItem(json.get(), "errorcode");
    const cJSON* result = cJSON_GetObjectItem(json.get(), "result");
    // Failure, a missing code and a boolean result all come back as empty text, so callers assert
    // that the text is not empty and print the raw response. A successful answer whose result is
    // "" looks the same here.
    if (errorcode == nullptr || errorcode->valueint != 0 || !cJSON_IsString(result)) return {};
    return result->valuestring;
}

// Makes RSA and SM2 requests in one conversation, then checks them in two ways. Single requests go
// to openssl whole; double requests are taken apart and their signature is checked over the
// extracted bytes.
TEST_F(EnrollHost, RequestsMadeThroughItVerifyWithOpenSSL)
{
    // The position in this list is the index used below. Entries 2 and 3 are single RSA requests,
    // 4 a double one; after the switch of provider and algorithm, 7 is a single SM2 request, 8 a
    // double one and 9 the container. The number after the subject chooses the form: 1 single, 2
    // double. Each request uses the settings that stand before it, so the two setting calls cannot
    // be moved below it.
    const std::vector<std::string> responses = Converse({
        R"({"function":"VELM_SetCSPInfo","params":[2048,"Microsoft Enhanced Cryptographic Provider v1.0"]})",
        R"({"function":"VELM_SetKeyAlgorithm","params":["RSA"]})",
        R"({"function":"VELM_PKCS10CertRequisition","params":["CN=Alice,O=Org,C=CN",1,1]})",
        R"({"function":"VELM_PKCS10CertRequisitionwithMD5","params":["CN=Alice,O=Org,C=CN",1,0]})",
        R"({"function":"VELM_PKCS10CertRequisition","params":["CN=Alice,O=Org,C=CN",2,0]})",
        R"({"function":"VELM_SetCSPInfo","params":[256,"ZELVANE SM2 CSP v1.0"]})",
        R"({"function":"VELM_SetKeyAlgorithm","params":["SM2"]})",
        R"({"function":"VELM_PKCS10CertRequisition","params":["CN=Bob,C=CN",1,0]})",
        R"({"function":"VELM_PKCS10CertRequisition","params":["CN=Bob,C=CN",2,0]})",
        R"({"function":"VELM_GetContainer","params":[]})",
    });
    ASSERT_EQ(10u, responses.size());
    int status = 0;
    const std::string dir = profile.Dir();
    // One RSA authority signs the certificates for both kinds of key. Its key is written without a
    // passphrase (-nodes), so the later signing command does not stop to ask for one.
    std::string out = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=CA -days 2 "
                                 "-keyout '" +
                                     dir + "/ca.key' -out '" + dir + "/ca.pem'",
                                 &status);
    ASSERT_EQ(0, status) << out;
    // Pairs an index into responses with the key kind, which decides the openssl options.
    struct Single {
        size_t index;
        bool bSM2;
    };
    for (const Single& single : {Single{2, false}, Single{3, false}, Single{7, true}}) {
        SCOPED_TRACE(single.index);
        const std::string text = ResultText(responses[single.index]);
        ASSERT_FALSE(text.empty()) << responses[single.index];
        const std::string pem = dir + "/req.pem";
        WriteFile(pem, Pem(text));
        // An SM2 signature covers a hash that includes the signer's identity. openssl must be
        // given the identity used for signing, or it computes another digest and rejects a good
        // signature. RSA has no such input.
        const std::string option = single.bSM2 ? " -vfyopt distid:1234567812345678" : "";
        // Checks the request's signature with the public key inside the request, which shows that
        // the requester holds the private key.
        out = RunCommand("openssl req -in '" + pem + "' -verify -noout" + option, &status);
        EXPECT_EQ(0, status) << out;
        // Goes a step further than the signature check: openssl must also accept the subject and
        // key well enough to issue a certificate from them.
        out =
            RunCommand("openssl x509 -req -in '" + pem + "' -CA '" + dir + "/ca.pem' -CAkey '" +
                           dir + "/ca.key' -set_serial 7 -days 1 -out '" + dir + "/c.pem'" + option,
                       &status);
        EXPECT_EQ(0, status) << out;
    }
    // The double requests do not pass through "openssl req", which cannot read their attributes.
    // Their signed part, signature and public key are written to separate files and verified with
    // the general key commands.
    for (const Single& twin : {Single{4, false}, Single{8, true}}) {
        SCOPED_TRACE(twin.index);
        const std::string text = ResultText(responses[twin.index]);
        ASSERT_FALSE(text.empty()) << responses[twin.index];
        const std::vector<unsigned char> der = RequestDer(text);
        const RequestParts parts = SplitRequest(der);
        ASSERT_TRUE(parts.ok);
        const std::vector<Tlv> fields = Children(parts.info);
        // A certification request's signed part has four fields: version, subject, public key and
        // attributes. The count is asserted before fields[2] is used as the public key.
        ASSERT_EQ(4u, fields.size());
        // The signature covers the complete encoding, tag and length included, so the bytes run
        // from start for total. Writing just the content would make the verification fail.
        WriteFile(dir + "/info.der",
                  std::string(reinterpret_cast<const char*>(parts.info.start), parts.info.total));
        // The first content byte of a BIT STRING counts its unused bits and is no part of the
        // signature. For a 2048-bit RSA key the content is 257 bytes long and 256 of them are
        // written.
        WriteFile(dir + "/sig.bin",
                  std::string(reinterpret_cast<const char*>(parts.signature.content + 1),
                              parts.signature.length - 1));
        WriteFile(dir + "/spki.der",
                  std::string(reinterpret_cast<const char*>(fields[2].start), fields[2].total));
        out = RunCommand("openssl asn1parse -inform DER -in '" + dir + "/info.der'", &status);
        // The padding before the colon is asn1parse's column layout, so the match depends on its
        // output format as well as on the attribute's value.
        EXPECT_NE(std::string::npos, out.find("PRINTABLESTRING   :730518")) << out;
        EXPECT_NE(std::string::npos, out.find(":1.2.840.113549.1.9.63")) << out;
        // The verifying commands below read the key in PEM form, so the extracted DER key is
        // converted first.
        out = RunCommand("openssl pkey -pubin -inform DER -in '" + dir + "/spki.der' -out '" + dir +
                             "/pub.pem'",
                         &status);
        ASSERT_EQ(0, status) << out;
        // Both branches hash info.der themselves: SM3 together with the signer's identity for SM2,
        // SHA-1 for RSA. The input is therefore the raw signed part and not a digest.
        out = RunCommand(
            twin.bSM2 ? "openssl pkeyutl -verify -pubin -inkey '" + dir +
                            "/pub.pem' -rawin -digest sm3 -in '" + dir + "/info.der' -sigfile '" +
                            dir + "/sig.bin' -pkeyopt distid:1234567812345678"
                      : "openssl dgst -sha1 -verify '" + dir + "/pub.pem' -signature '" + dir +
                            "/sig.bin' '" + dir + "/info.der'",
            &status);
        EXPECT_EQ(0, status) << out;
    }
    // The container of the last request holds its two SM2 keys.
    const std::string container = ResultText(responses[9]);
    // Also stops the empty text that ResultText gives for a failed call, before it could be used
    // as a container name.
    ASSERT_EQ(38u, container.size());
    HCRYPTPROV hProv = 0;
    const std::u16string wcontainer(container.begin(), container.end());
    // Opens the container from the test's own process. Flags of 0 ask for an existing container,
    // so this fails unless the host has stored one under that name.
    ASSERT_TRUE(CryptAcquireContextW(&hProv, wcontainer.c_str(), u"ZELVANE SM2 CSP v1.0",
                                     PROV_RSA_FULL, 0));
    // A double request needs a signing key and an exchange key; EXPECT lets the loop report on
    // both even when the first is missing.
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        HCRYPTKEY hKey = 0;
        EXPECT_TRUE(CryptGetUserKey(hProv, spec, &hKey)) << spec;
        // The key handle is released before the provider context it came from, which is closed
        // after the loop.
        if (hKey != 0) CryptDestroyKey(hKey);
    }
    CryptReleaseContext(hProv, 0);
}

// Runs the registration script under a temporary home and reads back the manifest it writes for
// Chromium.
TEST(EnrollHostManifest, RegistersTheHostUnderItsOwnName)
{
    // Keeps the script away from the real user's browser settings; HOME is changed for that one
    // command alone.
    TempDir home;
    int status = 0;
    // The macros are string literals that the compiler joins to their neighbours. The extension ID
    // is a made-up one in Chromium's form: 32 letters from a to p.
    const std::string out = RunCommand(
        "HOME='" + home.Path() + "' '" ZELVANE_ENROLL_MANIFEST_SCRIPT "' --host '" +
            ZELVANE_ENROLL_HOST_PROGRAM "' --chrome-extension abcdefghijklmnopabcdefghijklmnop",
        &status);
    ASSERT_EQ(0, status) << out;
    // Chromium finds a per-user host by its file name in this directory, so the file is the host's
    // name followed by ".json", matching the "name" checked below.
    const std::string manifest = ReadFile(
        home.Path() + "/.config/chromium/NativeMessagingHosts/com.zelvane.certenrollment.json");
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(manifest.c_str()),
                                                         cJSON_Delete);
    // Must come before the lookups, which read valuestring straight from the parsed object.
    ASSERT_NE(nullptr, json) << manifest;
    EXPECT_STREQ("com.zelvane.certenrollment",
                 cJSON_GetObjectItem(json.get(), "name")->valuestring);
    EXPECT_STREQ(ZELVANE_ENROLL_HOST_PROGRAM, cJSON_GetObjectItem(json.get(), "path")->valuestring);
}

} // namespace
