#include "agent/CryptoAgent.h"

#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/resources/Resources.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// An agent whose last error a test sets directly.
class AgentWithCode : public CCryptoAgent {
public:
    void SetLastErrorCode(ErrorCode nCode) { m_nLastError = nCode; }
};

std::u16string Describe(CCryptoAgent& agent)
{
    BSTR bstr = nullptr;
    EXPECT_EQ(VELM_OK, agent.GetLastErrorDesc(&bstr));
    std::u16string text = bstr != nullptr ? std::u16string(bstr, SysStringLen(bstr)) : u"<null>";
    SysFreeString(bstr);
    return text;
}

class LastErrorDesc : public testing::Test {
protected:
    void TearDown() override { SetThreadUILanguage(0); }
};

TEST_F(LastErrorDesc, TextsByKindOfCode)
{
    struct Row {
        DWORD code;
        LANGID language;
        std::u16string text;
    };
    const Row rows[] = {
        // A fresh agent describes code 0 with the system's text.
        {0, LANG_ENGLISH_US, u"The operation completed successfully.\n(0x00000000)"},
        {0x80070057, LANG_ENGLISH_US, u"The parameter is incorrect.\n(0x80070057)"},
        {0x8009002D, LANG_ENGLISH_US, u"An internal consistency check failed.\n(0x8009002d)"},
        // A code the system has no text for: the code alone.
        {0x12345678, LANG_ENGLISH_US, u"\n(0x12345678)"},
        // Own codes from the string table, in the user-interface language.
        {0xA0072001, LANG_ENGLISH_US, u"Certificate is not ready.\n(0xa0072001)"},
        {0xA0072001, LANG_CHINESE_SIMPLIFIED, u"证书没有准备好\n(0xa0072001)"},
        {0x20001002, LANG_ENGLISH_US, u"User canceled operation.\n(0x20001002)"},
        {0xA00718A0, LANG_ENGLISH_US, u"PIN incorrect.\n(0xa00718a0)"},
        // PKCS#11 codes without an entry, and other own codes without one.
        {0xA0071901, LANG_ENGLISH_US, u"P11 error.\n(0xa0071901)"},
        {0xA0071901, LANG_CHINESE_SIMPLIFIED, u"P11错误\n(0xa0071901)"},
        {0xA0073204, LANG_ENGLISH_US, u"Internal error.\n(0xa0073204)"},
        {0xA0071A00, LANG_ENGLISH_US, u"Internal error.\n(0xa0071a00)"},
        // The system's texts exist in English only.
        {0x80070002, LANG_CHINESE_SIMPLIFIED,
         u"The system cannot find the file specified.\n(0x80070002)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.code << " " << std::dec << row.language);
        SetThreadUILanguage(row.language);
        AgentWithCode agent;
        agent.SetLastErrorCode(static_cast<ErrorCode>(row.code));
        EXPECT_EQ(row.text, Describe(agent));
        // The description leaves the code as it was.
        EXPECT_EQ(row.text, Describe(agent));
    }
}

TEST_F(LastErrorDesc, NullOutPointer)
{
    CCryptoAgent agent;
    EXPECT_EQ(E_POINTER, agent.GetLastErrorDesc(nullptr));
}

// The operations occupy the table slots 0 to 20 in their documented order. In this ABI a
// pointer to a virtual member holds 1 + the slot's byte offset in the table.
template <typename Member> std::ptrdiff_t SlotOf(Member pmf)
{
    std::ptrdiff_t raw;
    std::memcpy(&raw, &pmf, sizeof raw);
    return (raw - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(CryptoAgent, SlotOrder)
{
    EXPECT_EQ(0, SlotOf(&CCryptoAgent::SelectCertificate));
    EXPECT_EQ(1, SlotOf(&CCryptoAgent::GetSignCertInfo));
    EXPECT_EQ(2, SlotOf(&CCryptoAgent::SignMsgPKCS7));
    EXPECT_EQ(3, SlotOf(&CCryptoAgent::VerifyMsgSignaturePKCS7Attached));
    EXPECT_EQ(4, SlotOf(&CCryptoAgent::SignHashMsgPKCS7Detached));
    EXPECT_EQ(5, SlotOf(&CCryptoAgent::SignFilePKCS7Attached));
    EXPECT_EQ(6, SlotOf(&CCryptoAgent::VerifyFileSignaturePKCS7Attached));
    EXPECT_EQ(7, SlotOf(&CCryptoAgent::ParseFileSignaturePKCS7Attached));
    EXPECT_EQ(8, SlotOf(&CCryptoAgent::SelectEncryptCert));
    EXPECT_EQ(9, SlotOf(&CCryptoAgent::GetEncryptCertInfo));
    EXPECT_EQ(10, SlotOf(&CCryptoAgent::EncryptMsgCMSEnvelope));
    EXPECT_EQ(11, SlotOf(&CCryptoAgent::EncryptMsgCMSEnvelope_ByCert));
    EXPECT_EQ(12, SlotOf(&CCryptoAgent::DecryptMsgCMSEnvelope));
    // These two share their names with the workers behind them.
    using EncryptFile = ErrorCode (CCryptoAgent::*)(BSTR, BSTR, BSTR, BSTR, BSTR, VARIANT_BOOL*);
    using DecryptFile = ErrorCode (CCryptoAgent::*)(BSTR, BSTR, BSTR, BSTR, VARIANT_BOOL*);
    EXPECT_EQ(13, SlotOf(static_cast<EncryptFile>(&CCryptoAgent::EncryptFileCMSEnvelope_ByCert)));
    EXPECT_EQ(14, SlotOf(static_cast<DecryptFile>(&CCryptoAgent::DecryptFileCMSEnvelope)));
    EXPECT_EQ(15, SlotOf(&CCryptoAgent::GenSymKey));
    EXPECT_EQ(16, SlotOf(&CCryptoAgent::SymEncryptFile));
    EXPECT_EQ(17, SlotOf(&CCryptoAgent::SymDecryptFile));
    EXPECT_EQ(18, SlotOf(&CCryptoAgent::GetSealImage));
    EXPECT_EQ(19, SlotOf(&CCryptoAgent::SelectSealImage));
    EXPECT_EQ(20, SlotOf(&CCryptoAgent::GetLastErrorDesc));
}

TEST(GetHashAlgorithmIDByName, Names)
{
    struct Row {
        LPCWSTR name;
        ALG_ID id;
    };
    const Row rows[] = {
        {u"SHA-1", CALG_SHA1},
        {u"sha-1", CALG_SHA1},
        {u"SHA-256", CALG_SHA_256},
        {u"Sha-256", CALG_SHA_256},
        {u"SHA-512", CALG_SHA_512},
        {u"sHa-512", CALG_SHA_512},
        {u"SHA1", 0},
        {u"SHA256", 0},
        {u"SHA-384", 0},
        {u"MD5", 0},
        {u"SM3", 0},
        {u"SHA-1 ", 0},
        {u"", 0},
        {nullptr, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(
            row.name != nullptr
                ? std::string(row.name, row.name + std::char_traits<char16_t>::length(row.name))
                : "(null)");
        EXPECT_EQ(row.id, GetHashAlgorithmIDByName(row.name));
    }
}

} // namespace

// Key text in both letter cases of the names; a refused name leaves an empty text, never null.
TEST(CryptoAgent, GenSymKeyText)
{
    struct Row {
        const char16_t* name;
        ErrorCode code;
    } rows[] = {{u"SM4", VELM_OK},      {u"sm4", VELM_OK},      {u"3des", VELM_OK},
                {u"AES", E_INVALIDARG}, {u"DES", E_INVALIDARG}, {u"", E_INVALIDARG}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::u16string(row.name).size());
        CCryptoAgent agent;
        BSTR text = nullptr;
        EXPECT_EQ(row.code, agent.GenSymKey(const_cast<BSTR>(row.name), &text));
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(row.code == VELM_OK ? 64u : 0u, SysStringLen(text));
        std::u16string value(text, SysStringLen(text));
        EXPECT_EQ(std::u16string::npos, value.find_first_not_of(u"0123456789abcdef"));
        SysFreeString(text);
    }
    BYTE key[24];
    std::memset(key, 0x01, sizeof key);
    EXPECT_EQ(VELM_OK, CheckDES3Key(key));
    key[0] = 0x03;
    EXPECT_EQ(VELM_E_INVALID_KEY_ALG, CheckDES3Key(key));
    key[0] = 0x00;
    EXPECT_EQ(VELM_E_INVALID_KEY_ALG, CheckDES3Key(key));
}
