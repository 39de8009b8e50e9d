/*
 * Pins the numbers that system errors and PKCS#11 return values are converted to, and the texts
 * read back for such codes. Fixed tables check the conversions. The text tests compare both
 * languages with a tab-separated data file, found under ZELVANE_SOURCE_DIR or else the working
 * folder, and then try codes that share a general text or have none.
 */
#include "sdk/codec/ErrorCode.h"

#include "platform/core/StringConv.h"
#include "platform/resources/Resources.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

std::u16string Wide(const std::string& s)
{
    // One UTF-16 unit per input byte is always enough room: a four-byte character needs two units.
    // The resize below cuts off the rest.
    std::u16string out(s.size(), u'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(),
                                static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(ErrorCode, LastErrorConversion)
{
    // The full form keeps 0, a finished code such as 0x8009002D, and bit 29, so 0x20001002 gives
    // 0xA0071002. The plain form puts the low 16 bits under 0x8007 in each row, so 0 becomes
    // 0x80070000.
    struct Case {
        DWORD in;
        DWORD full;
        DWORD plain;
    } cases[] = {
        {2, 0x80070002, 0x80070002},
        {0x20001002, 0xA0071002, 0x80071002},
        {0, 0, 0x80070000},
        {0x8009002D, 0x8009002D, 0x8007002D},
        {1223, 0x800704C7, 0x800704C7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.full, static_cast<DWORD>(ConvertLastError(c.in)));
        EXPECT_EQ(c.plain, static_cast<DWORD>(ConvertLastErrorPlain(c.in)));
    }
}

TEST(ErrorCode, Pkcs11Conversion)
{
    EXPECT_EQ(0xA00718A0u, static_cast<DWORD>(ConvertCKRV(0xA0)));
    EXPECT_EQ(0xA0071901u, static_cast<DWORD>(ConvertCKRV(0x101)));
    // The mask drops bits 11, 12 and all above 15, which leaves 0xA0071800 here.
    EXPECT_EQ(0xA0071800u | (0x80000000ul & 0xE7FF), static_cast<DWORD>(ConvertCKRV(0x80000000ul)));
    EXPECT_EQ(0xA0071821u, static_cast<DWORD>(ConvertCKRV(0x21)));
}

// Every own code reads its text in both languages, as listed in the test data.
TEST(ErrorCode, AllOwnTextsInBothLanguages)
{
    const char* root = std::getenv("ZELVANE_SOURCE_DIR");
    std::string path =
        std::string(root != nullptr ? root : ".") + "/tests/data/codec/error-texts.tsv";
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        WORD id = static_cast<WORD>(std::stoul(line.substr(0, t1), nullptr, 16));
        SCOPED_TRACE(line);
        EXPECT_EQ(Wide(line.substr(t1 + 1, t2 - t1 - 1)),
                  std::u16string(GetOwnErrorText(OwnErrorCode(id), LANG_ENGLISH_US)));
        EXPECT_EQ(Wide(line.substr(t2 + 1)),
                  std::u16string(GetOwnErrorText(OwnErrorCode(id), LANG_CHINESE_SIMPLIFIED)));
        ++rows;
    }
    // Catches a data file cut short; it must change along with the rows.
    EXPECT_EQ(69, rows);
}

TEST(ErrorCode, CodesWithoutTextFallBack)
{
    struct Case {
        DWORD code;
        const char16_t* en;
    } cases[] = {
        {0xA0071901, u"P11 error."},      {0xA00719FE, u"P11 error."},
        {0xA0071A00, u"Internal error."}, {0xA0073204, u"Internal error."},
        {0xA00718A0, u"PIN incorrect."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(std::u16string(c.en),
                  GetOwnErrorText(static_cast<ErrorCode>(c.code), LANG_ENGLISH_US));
    }
    EXPECT_EQ(std::u16string(u"P11错误"),
              GetOwnErrorText(ZELVANE_HR(0xA0071901), LANG_CHINESE_SIMPLIFIED));
    // A foreign code gives a null pointer, not a fallback text.
    EXPECT_EQ(nullptr, GetOwnErrorText(E_INVALIDARG, LANG_ENGLISH_US));
}

} // namespace
