// Installing the issued certificates through CertEnrollmentHost.WQ.x86 as a page does it: the
// temporary key in one conversation, the authority's package (from an OpenSSL-only authority)
// in the next, and the installed key checked with what openssl encrypts for its certificate.
#include "platform/crypt/CryptHandles.h"
#include "tests/agent/enroll/EnrollTestSupport.h"
#include "tests/support/QuietConversation.h"
#include "tests/support/TestCa.h"

#include <algorithm>
#include <cJSON.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using testca::Bytes;

// Parses one response. The code becomes -1 when "errorcode" is absent or the text is no JSON,
// since cJSON's getters take null. Only a string "result" comes back as text, so a boolean result
// reads as an empty string.
std::string ResultOf(const std::string& response, int* pCode)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(response.c_str()),
                                                         cJSON_Delete);
    const cJSON* errorcode = cJSON_GetObjectItem(json.get(), "errorcode");
    const cJSON* result = cJSON_GetObjectItem(json.get(), "result");
    *pCode = errorcode != nullptr ? errorcode->valueint : -1;
    return cJSON_IsString(result) ? result->valuestring : std::string();
}

// Builds a request from text alone: a parameter that is wholly a decimal number is sent as a JSON
// number, the rest as strings. "1024" goes out as 1024 and "RSA" as "RSA", so a digits-only string
// cannot be sent as text through this helper.
std::string Call(const std::string& function, const std::vector<std::string>& params)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(json.get(), "function", function.c_str());
    cJSON* array = cJSON_AddArrayToObject(json.get(), "params");
    for (const std::string& p : params) {
        char* end = nullptr;
        const long n = std::strtol(p.c_str(), &end, 10);
        // The empty check is needed because strtol leaves end on the terminator of "" as well;
        // without it an empty parameter would go out as the number 0.
        cJSON_AddItemToArray(array, !p.empty() && *end == 0 ? cJSON_CreateNumber(n)
                                                            : cJSON_CreateString(p.c_str()));
    }
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(json.get()),
                                                      cJSON_free);
    return text.get();
}

class EnrollHostImport : public ::testing::Test {
protected:
    EnrollProfile profile;
    std::vector<std::string> Converse(const std::vector<std::string>& requests)
    {
        return ConverseQuietly(ZELVANE_ENROLL_HOST_PROGRAM, {"LC_ALL=C"}, requests);
    }
};

TEST_F(EnrollHostImport, PackagesImportAndTheirKeysDecrypt)
{
    struct Route {
        const char* csp;
        const char* length;
        const char* algorithm;
    } routes[] = {
        {"Microsoft Enhanced Cryptographic Provider v1.0", "1024", "RSA"},
        {"ZELVANE RSA CSP v1.0", "2048", "RSA"},
        {"ZELVANE SM2 CSP v1.0", "256", "SM2"},
    };
    testca::Authority ca;
    for (const Route& r : routes) {
        SCOPED_TRACE(r.csp);
        const bool bRSA = std::string(r.algorithm) == "RSA";
        // Sent at the head of both conversations, because the second one does not inherit the
        // provider and algorithm chosen in the first.
        const std::vector<std::string> settings = {Call("VELM_SetCSPInfo", {r.length, r.csp}),
                                                   Call("VELM_SetKeyAlgorithm", {r.algorithm})};
        std::vector<std::string> first = settings;
        first.push_back(Call("VELM_GetTempPublickey", {}));
        first.push_back(Call("VELM_GetContainer", {}));
        const std::vector<std::string> answers = Converse(first);
        // Answers keep the order of the requests: 0 and 1 are the settings, 2 the temporary public
        // key, 3 the container name.
        ASSERT_EQ(4u, answers.size());
        int code = 0;
        const std::string pub = ResultOf(answers[2], &code);
        ASSERT_EQ(0, code) << answers[2];
        const std::string container = ResultOf(answers[3], &code);
        testca::PKey temp = testca::TemporaryPublicKey(testca::Base64Decode(pub), bRSA);
        ASSERT_TRUE(temp);

        testca::PKey issued =
            bRSA ? testca::GenerateRsa(std::stoi(r.length)) : testca::GenerateSm2();
        const Bytes cert = ca.Issue(issued.get());
        // The issued private key is wrapped for the temporary key of the first conversation, so
        // the import depends on the container still holding that key's private half.
        const std::u16string package =
            bRSA ? testca::RsaPackage(temp.get(), testca::Pkcs1PrivateKey(issued.get()))
                 : testca::Sm2Package(temp.get(), testca::Sm2Scalar(issued.get()));
        std::vector<std::string> second = settings;
        // The package is narrowed one UTF-16 unit to one char, which keeps it intact as long as it
        // is ASCII. The last parameter, "0", leaves Call as a number.
        second.push_back(
            Call("VELM_ImportEncryptCert", {std::string(package.begin(), package.end()),
                                            testca::Base64(cert), container, "0"}));
        const std::vector<std::string> done = Converse(second);
        ASSERT_EQ(3u, done.size());
        // The raw response is searched because ResultOf would turn the boolean true into an empty
        // string.
        EXPECT_NE(std::string::npos, done[2].find(R"("errorcode":0,"result":true)")) << done[2];

        // openssl encrypts for the certificate; the container's exchange key decrypts.
        const std::string dir = profile.Dir();
        WriteFile(dir + "/cert.der", std::string(cert.begin(), cert.end()));
        WriteFile(dir + "/msg.txt", "through the host");
        int status = 0;
        std::string out =
            RunCommand("openssl x509 -inform DER -in " + dir + "/cert.der -out " + dir +
                           "/cert.pem && openssl pkeyutl -encrypt -certin " + "-inkey " + dir +
                           "/cert.pem -in " + dir + "/msg.txt -out " + dir + "/ct.bin",
                       &status);
        ASSERT_EQ(0, status) << out;
        std::string ct = ReadFile(dir + "/ct.bin");
        Bytes cipher(ct.begin(), ct.end());
        // openssl writes an RSA ciphertext with the most significant byte first, while
        // CryptDecrypt takes it least significant byte first. The SM2 ciphertext is converted from
        // DER to the raw layout instead.
        if (bRSA)
            std::reverse(cipher.begin(), cipher.end());
        else
            cipher = testca::Sm2CipherRaw(cipher, false);
        const std::u16string wcontainer(container.begin(), container.end());
        const std::u16string wcsp(r.csp, r.csp + std::string(r.csp).size());
        CryptProvHandle prov;
        ASSERT_TRUE(CryptAcquireContextW(&prov.h, wcontainer.c_str(), wcsp.c_str(), PROV_RSA_FULL,
                                         bRSA ? 0 : CRYPT_VERIFYCONTEXT));
        CryptKeyHandle key;
        ASSERT_TRUE(CryptGetUserKey(prov.h, AT_KEYEXCHANGE, &key.h));
        // Carries the ciphertext size in and the plaintext length out: with a 2048-bit key 256
        // bytes go in and 16 come back, the length of "through the host". The rest of the buffer
        // must be left out of the comparison.
        DWORD cb = static_cast<DWORD>(cipher.size());
        ASSERT_TRUE(CryptDecrypt(key.h, 0, TRUE, 0, cipher.data(), &cb));
        EXPECT_EQ("through the host", std::string(cipher.begin(), cipher.begin() + cb));
    }
}

} // namespace
