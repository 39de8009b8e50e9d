// Name-value strings and bit strings through CryptEncodeObject, against OpenSSL's reading of
// the same bytes.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/encode/CryptEncode.h"
#include "tests/platform/crypt/encode/Encoding.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <string>
#include <vector>

namespace {

// The encoding, or the last error as a failure.
std::vector<BYTE> Encode(LPCSTR type, const void* info, DWORD* pdwError)
{
    // The size query already does the checking that the refusal tests rely on: they expect an
    // empty vector together with the error code, and that pair comes from this branch.
    DWORD cb = 0;
    *pdwError = 0;
    if (!CryptEncodeObject(kEncoding, type, info, nullptr, &cb)) {
        *pdwError = GetLastError();
        return {};
    }
    std::vector<BYTE> out(cb);
    if (!CryptEncodeObject(kEncoding, type, info, out.data(), &cb)) *pdwError = GetLastError();
    return out;
}

// Wraps raw text in a CERT_NAME_VALUE. The length counts bytes, not characters, for UTF-16 input
// too. The cast only drops const because the blob's pointer is not const.
std::vector<BYTE> AnyString(DWORD type, const void* pb, DWORD cb, DWORD* pdwError)
{
    CERT_NAME_VALUE value{type, {cb, static_cast<BYTE*>(const_cast<void*>(pb))}};
    return Encode(X509_ANY_STRING, &value, pdwError);
}

TEST(NameValueEncode, StringTypesAsOpenSSLReadsThem)
{
    struct Row {
        DWORD type;
        std::string value; // for UTF-8 the UTF-16 below is encoded instead
        std::u16string wide;
        int opensslType;
        std::string expectedContent;
    };
    // The octet string rows give their length explicitly, since the value begins with a zero byte
    // that would otherwise end the literal.
    const Row rows[] = {
        {CERT_RDN_OCTET_STRING,
         std::string("\x00\xFF\x10", 3),
         {},
         V_ASN1_OCTET_STRING,
         std::string("\x00\xFF\x10", 3)},
        {CERT_RDN_PRINTABLE_STRING, "CN", {}, V_ASN1_PRINTABLESTRING, "CN"},
        {CERT_RDN_PRINTABLE_STRING,
         "A-z 0'()+,./:=?",
         {},
         V_ASN1_PRINTABLESTRING,
         "A-z 0'()+,./:=?"},
        {CERT_RDN_PRINTABLE_STRING, "", {}, V_ASN1_PRINTABLESTRING, ""},
        {CERT_RDN_IA5_STRING, "a@b.example", {}, V_ASN1_IA5STRING, "a@b.example"},
        {CERT_RDN_UTF8_STRING, "", u"Alice \u4F60\U0001F600", V_ASN1_UTF8STRING,
         "Alice \xE4\xBD\xA0\xF0\x9F\x98\x80"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expectedContent);
        DWORD dwError = 0;
        // The UTF-8 row goes in as nine UTF-16 units, 18 bytes, the last two units being a
        // surrogate pair. It comes out as 6 + 3 + 4 = 13 bytes of UTF-8.
        std::vector<BYTE> der =
            row.type == CERT_RDN_UTF8_STRING
                ? AnyString(row.type, row.wide.data(),
                            static_cast<DWORD>(row.wide.size() * sizeof(char16_t)), &dwError)
                : AnyString(row.type, row.value.data(), static_cast<DWORD>(row.value.size()),
                            &dwError);
        ASSERT_EQ(0u, dwError);
        const unsigned char* p = der.data();
        ASN1_TYPE* parsed = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, parsed);
        // d2i moves p past what it parsed, so this proves that the encoding is one element with no
        // bytes left over.
        EXPECT_EQ(der.data() + der.size(), p);
        EXPECT_EQ(row.opensslType, ASN1_TYPE_get(parsed));
        // Reading the union as a string holds for all the types in the table. The pointer belongs
        // to parsed, which is therefore freed last.
        const ASN1_STRING* s = parsed->value.asn1_string;
        EXPECT_EQ(row.expectedContent,
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              static_cast<size_t>(ASN1_STRING_length(s))));
        ASN1_TYPE_free(parsed);
    }
}

TEST(NameValueEncode, CharactersOutsideTheTypeAreRefused)
{
    struct Row {
        DWORD type;
        std::string value;
        DWORD expectedError;
    };
    // '@' is refused in a printable string though the IA5 row of the previous test accepts it; IA5
    // fails only on bytes above 7F. A zero byte inside the counted length is refused too, not
    // taken as the end. Type 99 is an unknown type, not a bad character.
    const Row rows[] = {
        {CERT_RDN_PRINTABLE_STRING, "a@b", static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING)},
        {CERT_RDN_PRINTABLE_STRING, "C*", static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING)},
        {CERT_RDN_PRINTABLE_STRING, "\xE4\xB8\xAD",
         static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING)},
        {CERT_RDN_PRINTABLE_STRING, std::string("7\x00", 2),
         static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING)},
        {CERT_RDN_IA5_STRING, "b\xC3\xA9@x", static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING)},
        {99, "x", ERROR_FILE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        DWORD dwError = 0;
        EXPECT_TRUE(
            AnyString(row.type, row.value.data(), static_cast<DWORD>(row.value.size()), &dwError)
                .empty());
        EXPECT_EQ(row.expectedError, dwError);
    }
    // UTF-16 of an odd length or with a lone surrogate is no text.
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    DWORD dwError = 0;
    // D800 opens a surrogate pair, but 'b' is not its second half.
    EXPECT_TRUE(AnyString(CERT_RDN_UTF8_STRING, lone, sizeof lone, &dwError).empty());
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_BAD_ENCODE), dwError);
    // Three bytes hold 'a' and half a unit, so the surrogate is never reached and the odd length
    // alone causes the refusal.
    EXPECT_TRUE(AnyString(CERT_RDN_UTF8_STRING, lone, 3, &dwError).empty());
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_BAD_ENCODE), dwError);
}

TEST(NameValueEncode, LongValuesTakeTheLongLengthForm)
{
    const std::string value(300, 'a');
    DWORD dwError = 0;
    std::vector<BYTE> der = AnyString(CERT_RDN_IA5_STRING, value.data(), 300, &dwError);
    // 300 is 0x012C, which needs the length octets 82 01 2C after the tag 16: four header bytes
    // plus 300. Stopping here on a mismatch also keeps begin() + 4 within the vector.
    ASSERT_EQ(304u, der.size());
    EXPECT_EQ((std::vector<BYTE>{0x16, 0x82, 0x01, 0x2C}),
              std::vector<BYTE>(der.begin(), der.begin() + 4));
}

TEST(BitsEncode, BitStringsAsOpenSSLReadsThem)
{
    struct Row {
        std::vector<BYTE> bytes;
        DWORD unused;
        std::vector<BYTE> expected;
    };
    // The content starts with an octet that counts the unused low bits, so even an empty string
    // has length 1. For FF with 3 unused bits the length is 2, the count is 3 and the data byte
    // becomes F8.
    const Row rows[] = {
        {{}, 0, {0x03, 0x01, 0x00}},
        {{0x04, 0xAB}, 0, {0x03, 0x03, 0x00, 0x04, 0xAB}},
        // The unused bits are written as zeros whatever the caller's byte holds.
        {{0xFF}, 3, {0x03, 0x02, 0x03, 0xF8}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes.size());
        CRYPT_BIT_BLOB bits{static_cast<DWORD>(row.bytes.size()),
                            const_cast<BYTE*>(row.bytes.data()), row.unused};
        DWORD dwError = 0;
        std::vector<BYTE> der = Encode(X509_BITS, &bits, &dwError);
        ASSERT_EQ(0u, dwError);
        EXPECT_EQ(row.expected, der);
        const unsigned char* p = der.data();
        // The exact bytes are compared above; here OpenSSL only has to accept them. Freeing is
        // harmless if parsing failed, as its free functions ignore null.
        ASN1_BIT_STRING* parsed = d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(nullptr, parsed);
        ASN1_BIT_STRING_free(parsed);
    }
    BYTE b = 0;
    // At most 7 bits of the last byte can be unused, and with no bytes there is none to take them
    // from, so 8 of one byte and 1 of nothing are both refused.
    for (CRYPT_BIT_BLOB bad : {CRYPT_BIT_BLOB{1, &b, 8}, CRYPT_BIT_BLOB{0, nullptr, 1}}) {
        DWORD dwError = 0;
        EXPECT_TRUE(Encode(X509_BITS, &bad, &dwError).empty());
        EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), dwError);
    }
}

} // namespace
