// The seal commands of ZelvaneHost.BRAMEL.x86 over real pipes, as a browser drives them, with a
// SoftHSM2 token planted with seal records through pkcs11-tool and the host's dialogs answered
// through ZELVANE_UI_SCRIPT.
#include "tests/support/HostAnswer.h"
#include "tests/support/QuietConversation.h"
#include "tests/support/SampleSeals.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TempDir.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr char kPinAnswer[] = "210:type=211/pin-Zv7q9341,press=ok";
constexpr char kWrongPinAnswer[] = "210:type=211/pin-Wrong5518,press=ok";
constexpr char kGetSealImage[] = R"({"function":"GetSealImage","params":["libsofthsm2.so"]})";
constexpr char kDescRequest[] = R"({"function":"GetLastErrorDesc","params":[]})";

std::string Failure(const char* function, std::uint32_t code)
{
    return std::string(R"({"function":")") + function + R"(","errorcode":)" +
           std::to_string(static_cast<std::int32_t>(code)) + R"(,"result":false})";
}

std::string Description(const std::string& text)
{
    return R"({"function":"GetLastErrorDesc","errorcode":0,"result":")" + text + R"("})";
}

// Sends each request and reads its response; the host must then end quietly.
std::vector<std::string> Converse(const std::vector<std::string>& requests,
                                  const std::string& uiScript, const std::string& home)
{
    // The host draws its dialogs with fontconfig, whose live arrays the leak checker misreads.
    return ConverseQuietly(ZELVANE_HOST_PROGRAM,
                           {"LC_ALL=C", "ZELVANE_HOME=" + home,
                            "ZELVANE_PKCS11_DIR=/usr/lib/softhsm", "ZELVANE_UI_SCRIPT=" + uiScript,
                            "LSAN_OPTIONS=suppressions=" ZELVANE_LSAN_SUPPRESSIONS},
                           requests);
}

class HostSeals : public ::testing::Test {
protected:
    // The host's certificate stores: empty unless a test makes the demo profile.
    TempDir m_home;
};

// Both versions of the record: the image comes back in Base64, twice in a row (the module is
// loaded for each call and the PIN asked for each time), and the last error is success.
TEST_F(HostSeals, GetSealImageAnswersTheSealsImage)
{
    for (size_t i : {0, 1}) {
        const Seal& seal = Seals()[i];
        SCOPED_TRACE(i == 0 ? "PNG record" : "GIF record");
        SoftHsmToken token;
        ASSERT_TRUE(token.Ready());
        ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(seal.record)));
        const std::string answer =
            R"({"function":"GetSealImage","errorcode":0,"result":")" + Base64(seal.image) + R"("})";
        std::vector<std::string> responses = Converse(
            {kGetSealImage,
             R"({"function":"getsealimage","params":[{"param":"libsofthsm2.so"}],"randomId":"r7"})",
             kDescRequest},
            std::string(kPinAnswer) + ";" + kPinAnswer, m_home.Path());
        ASSERT_EQ(3u, responses.size());
        EXPECT_EQ(answer, responses[0]);
        EXPECT_EQ(R"({"function":"GetSealImage","errorcode":0,"result":")" + Base64(seal.image) +
                      R"(","randomId":"r7"})",
                  responses[1]);
        EXPECT_EQ(Description("The operation completed successfully.\\n(0x00000000)"),
                  responses[2]);
    }
}

TEST_F(HostSeals, RefusalsAnswerTheirCodeAndDescription)
{
    const std::vector<std::uint8_t> seal = EncodeSealRecord(Seals()[0].record);
    const std::string select =
        R"({"function":"SelectSealImage","params":["libsofthsm2.so","ZELVANE SM2 CSP v1.0"]})";
    const struct {
        const char* what;
        int tokens;
        std::vector<std::uint8_t> object;
        std::string request;
        std::string uiScript;
        std::uint32_t code;
        std::string desc;
    } rows[] = {
        {"wrong PIN", 1, seal, kGetSealImage, kWrongPinAnswer, 0xA00718A0,
         "PIN incorrect.\\n(0xa00718a0)"},
        {"PIN dialog cancelled", 1, seal, kGetSealImage, "210:key=escape", 0x800704C7,
         "The operation was canceled by the user.\\n(0x800704c7)"},
        {"nobody answers", 1, seal, kGetSealImage, "", 0x800704C7,
         "The operation was canceled by the user.\\n(0x800704c7)"},
        {"no seal on the key",
         1,
         {'n', 'o', 'n', 'e'},
         kGetSealImage,
         kPinAnswer,
         0xA0071607,
         "Seal not exist\\n(0xa0071607)"},
        {"two keys", 2, seal, kGetSealImage, kPinAnswer, 0xA0071601,
         "Too many slots.\\n(0xa0071601)"},
        {"no key",
         0,
         {},
         kGetSealImage,
         kPinAnswer,
         0x8010000C,
         "The operation requires a Smart Card, but no Smart Card is currently in the "
         "device.\\n(0x8010000c)"},
        {"no such module", 1, seal,
         R"({"function":"GetSealImage","params":["libzelvane-none.so"]})", kPinAnswer, 0xA0071604,
         "P11 lib not exist.\\n(0xa0071604)"},
        {"a path for a module", 1, seal,
         R"({"function":"GetSealImage","params":["/usr/lib/softhsm/libsofthsm2.so"]})", kPinAnswer,
         0x80070057, "The parameter is incorrect.\\n(0x80070057)"},
        {"no CSP list", 1, seal, R"({"function":"SelectSealImage","params":["libsofthsm2.so",""]})",
         "", 0x80070057, "The parameter is incorrect.\\n(0x80070057)"},
        // The host has no certificate of the seal's signer: OK stays disabled, the user cancels.
        {"seal without certificate", 1, seal, select,
         "149:type=1313/pin-Zv7q9341,press=1314,press=ok", 0x800704C7,
         "The operation was canceled by the user.\\n(0x800704c7)"},
        {"wrong PIN in the seal dialog", 1, seal, select,
         "149:type=1313/pin-Wrong5518,press=1314;msgbox:press=cancel", 0xA00718A0,
         "PIN incorrect.\\n(0xa00718a0)"},
        {"no seal, in the seal dialog",
         1,
         {'n', 'o'},
         select,
         "149:type=1313/pin-Zv7q9341,press=1314",
         0xA0071607,
         "Seal not exist\\n(0xa0071607)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SoftHsmToken token(row.tokens);
        ASSERT_TRUE(token.Ready());
        ASSERT_TRUE(row.object.empty() || token.PlantDataObject(row.object));
        std::string function = row.request.substr(13, row.request.find('"', 13) - 13);
        std::vector<std::string> responses =
            Converse({row.request, kDescRequest}, row.uiScript, m_home.Path());
        ASSERT_EQ(2u, responses.size());
        EXPECT_EQ(Failure(function.c_str(), row.code), responses[0]);
        EXPECT_EQ(Description(row.desc), responses[1]);
    }
}

// The whole way: the user's certificate is in the host's store (the demo profile of
// zelvane-store), so after the login the seal can be confirmed and its image comes back.
TEST_F(HostSeals, SelectSealImageAnswersTheConfirmedSealsImage)
{
    std::string command =
        "ZELVANE_HOME=" + m_home.Path() + " " ZELVANE_STORE_PROGRAM + " demo >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(command.c_str()));
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    const Seal seal = DemoRsaSeal();
    ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(seal.record)));
    std::vector<std::string> responses = Converse(
        {R"({"function":"SelectSealImage","params":["libsofthsm2.so","ZELVANE SM2 CSP v1.0"],"randomId":"s1"})",
         kDescRequest},
        "149:type=1313/pin-Zv7q9341,press=1314,press=ok", m_home.Path());
    ASSERT_EQ(2u, responses.size());
    EXPECT_EQ(R"({"function":"SelectSealImage","errorcode":0,"result":")" + Base64(seal.image) +
                  R"(","randomId":"s1"})",
              responses[0]);
    EXPECT_EQ(Description("The operation completed successfully.\\n(0x00000000)"), responses[1]);
}

} // namespace
