/*
 * Checks the codec helpers for splitting, hex, OID lookup, byte order, UTF conversion, Base64 and
 * provider queries against fixed inputs and exact outputs. Helpers that produce a buffer return it
 * through an out pointer, and the tests release it with delete[], either by hand or through Owned.
 * Base64 exists as two pairs, the free functions and the Base64Utility members, and they answer
 * empty input with different codes, so each pair is pinned separately. FakeProvider stands in for
 * a real key provider so that the query path can be driven through success, empty answer and
 * failure.
 */
#include "sdk/codec/Misc.h"

#include "platform/core/LastError.h"
#include "sdk/codec/Base64Utility.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

template <typename T> struct ArrayDeleter {
    void operator()(T* p) const { delete[] p; }
};
// The buffers come from new[], so the default deleter, which calls plain delete, would be
// undefined behaviour here. A null pointer is fine, because unique_ptr skips the deleter for it.
template <typename T> using Owned = std::unique_ptr<T, ArrayDeleter<T>>;

// The separator is the pair "||" and a lone bar is ordinary text. Matching runs from the left, so
// "A|||B" is cut at the first two bars and leaves "|B". In "A||||B" the piece after A is empty,
// which ends the split, and B is never reached.
TEST(SplitStrings, StopsAtTheFirstEmptyPiece)
{
    struct Case {
        const char16_t* in;
        std::vector<std::u16string> out;
    } cases[] = {
        {u"CSP A||CSP B", {u"CSP A", u"CSP B"}},
        {u"A||", {u"A"}},
        {u"A||||B", {u"A"}},
        {u"||A", {}},
        {u"", {}},
        {u"A|B", {u"A|B"}},
        {u"A|||B", {u"A", u"|B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in, c.in + std::char_traits<char16_t>::length(c.in)));
        std::vector<std::u16string> names;
        SplitStrings(c.in, names);
        EXPECT_EQ(c.out, names);
    }
    std::vector<std::u16string> names{u"kept"};
    // Null input must leave the caller's vector as it was, without clearing it.
    SplitStrings(nullptr, names);
    EXPECT_EQ(1u, names.size());
}

TEST(Hex, BinaryToText)
{
    const BYTE bytes[] = {0x0A, 0xFF};
    LPWSTR text = nullptr;
    ASSERT_EQ(VELM_OK, ConvertBinaryDataToString(&text, 2, bytes, 0));
    EXPECT_EQ(std::u16string(text), u"0aff");
    delete[] text;
    // The last argument selects reversed byte order: 0A FF becomes "ff0a". Digits within a byte
    // keep their order.
    ASSERT_EQ(VELM_OK, ConvertBinaryDataToString(&text, 2, bytes, 1));
    EXPECT_EQ(std::u16string(text), u"ff0a");
    delete[] text;
    // Zero bytes still yield an allocated, terminated empty string, which the caller has to free.
    ASSERT_EQ(VELM_OK, ConvertBinaryDataToString(&text, 0, bytes, 0));
    EXPECT_EQ(std::u16string(text), u"");
    delete[] text;
}

TEST(Hex, TextToBinary)
{
    struct Case {
        const char16_t* in;
        int reverse;
        ErrorCode code;
        std::vector<BYTE> out;
    } cases[] = {
        {u"0AfF", 0, VELM_OK, {0x0A, 0xFF}},
        {u"0AfF", 1, VELM_OK, {0xFF, 0x0A}},
        {u"", 0, VELM_OK, {}},
        {u"ABC", 0, E_INVALIDARG, {}},
        {u"0x12", 0, E_INVALIDARG, {}},
        {u"12 34", 0, E_INVALIDARG, {}},
        {u"1g", 0, E_INVALIDARG, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in, c.in + std::char_traits<char16_t>::length(c.in)));
        // The 99 makes the empty case meaningful: success with no digits must store 0, and an
        // untouched count would fail the size check.
        DWORD cb = 99;
        BYTE* pb = nullptr;
        EXPECT_EQ(c.code, ConvertStringToBinaryData(&cb, c.in, &pb, c.reverse));
        // Ownership is taken before the ASSERT below, which returns from the test when it fails
        // and would otherwise leak the buffer.
        Owned<BYTE> owned(pb);
        if (c.code == VELM_OK) {
            ASSERT_EQ(c.out.size(), cb);
            if (cb != 0) {
                EXPECT_EQ(0, std::memcmp(c.out.data(), pb, cb));
            }
        }
    }
    DWORD cb = 0;
    BYTE* pb = nullptr;
    EXPECT_EQ(E_INVALIDARG, ConvertStringToBinaryData(&cb, nullptr, &pb, 0));
}

TEST(AlgorithmIdentifiers, Table)
{
    LPCSTR sig = "unchanged", dig = "unchanged";
    EXPECT_TRUE(GetAlgorithmIdentifiers(&sig, &dig, CALG_SHA1));
    EXPECT_STREQ("1.2.840.113549.1.1.1", sig);
    EXPECT_STREQ("1.3.14.3.2.26", dig);
    EXPECT_TRUE(GetAlgorithmIdentifiers(&sig, &dig, CALG_SM3));
    EXPECT_STREQ("1.2.156.10197.1.301.1", sig);
    EXPECT_TRUE(GetAlgorithmIdentifiers(&sig, &dig, CALG_SHA_512));
    EXPECT_STREQ("1.2.840.113549.1.1.13", sig);
    EXPECT_STREQ("2.16.840.1.101.3.4.2.3", dig);
    // The last check compares addresses, not text: for an algorithm outside the table the out
    // pointer must stay exactly as it was.
    LPCSTR before = sig;
    EXPECT_FALSE(GetAlgorithmIdentifiers(&sig, &dig, CALG_HMAC));
    EXPECT_EQ(before, sig);
}

TEST(SwapByteOrder, ReversesInPlace)
{
    // With an odd length the middle byte, 3, stays where it is while the outer pairs swap.
    BYTE odd[] = {1, 2, 3, 4, 5};
    SwapByteOrder(odd, 5);
    EXPECT_EQ(0, std::memcmp(odd, "\5\4\3\2\1", 5));
    BYTE one[] = {7};
    SwapByteOrder(one, 1);
    EXPECT_EQ(7, one[0]);
}

TEST(Utf, RoundTripAndReplacement)
{
    LPWSTR wide = nullptr;
    DWORD cch = 0;
    ASSERT_EQ(VELM_OK, UTF8ToUTF16("\xE8\xAF\x81\xE4\xB9\xA6 ok", &wide, &cch));
    Owned<WCHAR> w(wide);
    // Two three-byte characters plus " ok" are 9 bytes in UTF-8 and 5 units in UTF-16. Neither
    // count includes the terminator.
    EXPECT_EQ(5u, cch);
    LPSTR narrow = nullptr;
    DWORD cb = 0;
    ASSERT_EQ(VELM_OK, UTF16ToUTF8(wide, &narrow, &cb));
    Owned<char> n(narrow);
    EXPECT_EQ(9u, cb);
    EXPECT_STREQ("\xE8\xAF\x81\xE4\xB9\xA6 ok", narrow);

    LPWSTR bad = nullptr;
    // 0xFF can't occur in UTF-8. It becomes one U+FFFD and the call still succeeds.
    ASSERT_EQ(VELM_OK, UTF8ToUTF16("a\xFFz", &bad, &cch));
    Owned<WCHAR> b(bad);
    EXPECT_EQ(std::u16string(bad), u"a\uFFFDz");

    EXPECT_EQ(E_POINTER, UTF8ToUTF16(nullptr, &wide, &cch));
    EXPECT_EQ(E_POINTER, UTF16ToUTF8(nullptr, &narrow, &cb));
}

std::string AgentEncode(const std::string& data)
{
    LPSTR text = nullptr;
    DWORD cch = 0;
    EXPECT_EQ(VELM_OK, Base64EncodeEx(ATL_BASE64_FLAG_NOCRLF, &text,
                                      reinterpret_cast<const BYTE*>(data.data()),
                                      static_cast<DWORD>(data.size()), &cch));
    Owned<char> owned(text);
    // The reported length leaves out the terminator. The returned std::string is built before
    // owned frees the buffer.
    EXPECT_EQ(std::strlen(text), cch);
    return text;
}

std::string AgentDecode(const std::string& text)
{
    BYTE* data = nullptr;
    DWORD cb = 0;
    EXPECT_EQ(VELM_OK, Base64DecodeEx(static_cast<int>(text.size()), &data, text.c_str(), &cb));
    Owned<BYTE> owned(data);
    // The length comes from cb because decoded data may hold zero bytes.
    return std::string(reinterpret_cast<char*>(data), cb);
}

// RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors)
{
    // The inputs cover each remainder modulo 3, first alone and then after a full group: one byte
    // left over gives two padding signs, two give one, none gives none.
    const char* vectors[][2] = {{"f", "Zg=="},         {"fo", "Zm8="},
                                {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        SCOPED_TRACE(v[0]);
        EXPECT_EQ(v[1], AgentEncode(v[0]));
        EXPECT_EQ(v[0], AgentDecode(v[1]));
        char* text = nullptr;
        int len = 0;
        ASSERT_EQ(VELM_OK,
                  Base64Utility::Base64EncodeEx(&len, reinterpret_cast<const unsigned char*>(v[0]),
                                                static_cast<int>(std::strlen(v[0])), &text));
        Owned<char> owned(text);
        EXPECT_STREQ(v[1], text);
        EXPECT_EQ(static_cast<int>(std::strlen(v[1])), len);
    }
}

TEST(Base64, DecodingSkipsNoiseAndMissingPadding)
{
    // Ten significant characters decode to seven bytes: two full groups give six, and "Yg" carries
    // 12 bits, of which eight form the last byte and four are dropped.
    const char* variants[] = {"Zm9vYmFyYg==", "Zm9vYmFyYg",
                              "Zm9v\r\nYmFy\nYg==", " Zm9v YmFy Yg = = ", "Zm9vYmFyYg=\t="};
    for (const char* v : variants) {
        SCOPED_TRACE(v);
        EXPECT_EQ("foobarb", AgentDecode(v));
    }
    EXPECT_EQ("", AgentDecode("Z"));        // a single final character gives nothing
    EXPECT_EQ("foo", AgentDecode("Zm9vY")); // ... also after full groups
    // The explicit length 9 keeps the embedded NUL and the second group in the string. Decoding
    // still ends at the NUL, although the length passed covers everything.
    EXPECT_EQ("foo", AgentDecode(std::string("Zm9v\0Zm9v", 9)));
}

TEST(Base64, LongInputIsOneLine)
{
    std::string data(1000, '\x5A');
    std::string text = AgentEncode(data);
    EXPECT_EQ(std::string::npos, text.find('\n'));
    // 1000 bytes make 334 groups of three, the last one padded, and 334 * 4 = 1336.
    EXPECT_EQ(1336u, text.size());
    EXPECT_EQ(data, AgentDecode(text));
}

TEST(Base64, EmptyInputsTakeEachPairsOwnPath)
{
    // The free functions encode nothing to an empty string but refuse to decode zero characters.
    // Base64Utility refuses a zero length in both directions, with its own code for each.
    EXPECT_EQ("", AgentEncode(""));
    BYTE* data = nullptr;
    DWORD cb = 0;
    EXPECT_EQ(E_FAIL, Base64DecodeEx(0, &data, "", &cb));
    EXPECT_EQ(static_cast<DWORD>(0x80004005), static_cast<DWORD>(E_FAIL));

    char* text = nullptr;
    int len = 0;
    const unsigned char byte = 1;
    EXPECT_EQ(ZELVANE_HR(0xA0071004), Base64Utility::Base64EncodeEx(&len, &byte, 0, &text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(87, Base64Utility::Base64EncodeEx(&len, &byte, 1, nullptr));
    // The length pointer is optional, while the text pointer above is not.
    ASSERT_EQ(VELM_OK, Base64Utility::Base64EncodeEx(nullptr, &byte, 1, &text));
    Owned<char> owned(text);
    EXPECT_STREQ("AQ==", text);

    unsigned char* out = nullptr;
    int cbOut = 0;
    EXPECT_EQ(ZELVANE_HR(0xA0071005), Base64Utility::Base64DecodeEx(&out, &cbOut, "AQ==", 0));
    EXPECT_EQ(ZELVANE_HR(0xA0071005), Base64Utility::Base64DecodeEx(&out, &cbOut, nullptr, 4));
    EXPECT_EQ(nullptr, out);
}

// A provider that answers PP_NAME, reports 0 bytes for PP_VERSION and fails the rest.
class FakeProvider : public CryptProviderContext {
public:
    BOOL GetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD) override
    {
        static const char name[] = "Fake CSP";
        if (dwParam == PP_VERSION) {
            *pdwDataLen = 0;
            return TRUE;
        }
        if (dwParam != PP_NAME) {
            // The error reaches GetProviderInfo through the last-error value, so it has to be set
            // before returning FALSE.
            SetLastError(static_cast<DWORD>(NTE_BAD_TYPE));
            return FALSE;
        }
        // A null buffer asks for the size only, so nothing is copied but the length is still
        // reported.
        if (pbData != nullptr) std::memcpy(pbData, name, sizeof name);
        *pdwDataLen = sizeof name;
        return TRUE;
    }
};

TEST(GetProviderInfo, TwoCallQuery)
{
    FakeProvider provider;
    HCRYPTPROV h = ToHCRYPTPROV(&provider);
    DWORD cb = 0;
    BYTE* pb = nullptr;
    ASSERT_EQ(VELM_OK, GetProviderInfo(&cb, h, PP_NAME, &pb));
    Owned<BYTE> owned(pb);
    // Eight characters plus the terminator, which the provider counts because it reports sizeof
    // name.
    EXPECT_EQ(9u, cb);
    EXPECT_STREQ("Fake CSP", reinterpret_cast<char*>(pb));
    BYTE* none = nullptr;
    // A provider that succeeds with 0 bytes is treated as a failure, and no buffer is handed out.
    EXPECT_EQ(E_FAIL, GetProviderInfo(&cb, h, PP_VERSION, &none));
    // The plain conversion of NTE_BAD_TYPE keeps only its low 16 bits.
    EXPECT_EQ(ZELVANE_HR(0x8007000A), GetProviderInfo(&cb, h, PP_CONTAINER, &none));
    EXPECT_EQ(nullptr, none);
}

} // namespace
