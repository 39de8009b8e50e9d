// The unlock control's Base64, SM4 and triple DES against the standards' examples and OpenSSL.
#include "keyutil/unlock/UnlockCrypto.h"

#include "tests/keyutil/unlock/EvpBlock.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time and ignores a single digit left at the end. An empty text gives no
// bytes, which the Base64 table below relies on; a pair that does not start with a hex digit makes
// std::stoi throw.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(UnlockCrypto, Sm4MatchesTheStandardsExample)
{
    // GB/T 32907, appendix A: key and plaintext 0123456789abcdeffedcba9876543210.
    Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    uint8_t out[16];
    sm4_enc(key.data(), key.data(), out);
    EXPECT_EQ(Bytes(out, out + 16), FromHex("681edf34d206965e86b3e94f536e4246"));
}

TEST(UnlockCrypto, DesMatchesFips46AndOpenssl)
{
    // The worked example of the DES algorithm as it is commonly published with FIPS 46-3.
    uint32_t schedule[DES_SCHEDULE_WORDS];
    Bytes key = FromHex("133457799bbcdff1");
    Bytes plain = FromHex("0123456789abcdef");
    uint8_t out[8];
    DES_KeySchedule(key.data(), false, schedule);
    DES_Block(schedule, plain.data(), out);
    EXPECT_EQ(Bytes(out, out + 8), FromHex("85e813540f0ab405"));
    // The second argument picks the direction: the same key with true gives the schedule that
    // undoes the encryption above.
    DES_KeySchedule(key.data(), true, schedule);
    // Input and output are the same buffer, so DES_Block has to take in the whole block before it
    // writes any of the result.
    DES_Block(schedule, out, out);
    EXPECT_EQ(Bytes(out, out + 8), plain);

    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        Bytes keys(16), block(8);
        ASSERT_EQ(RAND_bytes(keys.data(), 16), 1);
        ASSERT_EQ(RAND_bytes(block.data(), 8), 1);
        // Two-key triple DES: the first half of the 16 bytes serves for the first and third pass,
        // the second half for the middle one. That is what OpenSSL's DES-EDE-ECB does with a
        // 16-byte key.
        des3_enc(keys.data(), keys.data() + 8, block.data(), out);
        EXPECT_EQ(Bytes(out, out + 8), EvpBlock("DES-EDE-ECB", keys, block, true));
    }
}

TEST(UnlockCrypto, Base64)
{
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        uint8_t data[16];
        ASSERT_EQ(RAND_bytes(data, 16), 1);
        char text[UNLOCK_CHALLENGE_CHARS + 1];
        Base64Encode16(data, text);
        // EVP_EncodeBlock writes 24 characters and a terminating NUL, 25 bytes in all, but returns
        // 24.
        unsigned char expected[32];
        EXPECT_EQ(EVP_EncodeBlock(expected, data, 16), 24);
        EXPECT_STREQ(text, reinterpret_cast<char*>(expected));
        uint8_t back[16] = {};
        EXPECT_EQ(Base64Decode(text, 24, back, sizeof back), 16u);
        EXPECT_EQ(Bytes(back, back + 16), Bytes(data, data + 16));
    }

    const struct {
        const char* text;
        const char* hex;
    } decodes[] = {
        {"AAECAwQFBgc=", "0001020304050607"},
        {"AAEC AwQF\r\nBgc", "0001020304050607"}, // white space and no padding
        {"AAECAwQFBg==", "00010203040506"},
        {"AAECAwQFBgcI", "000102030405060708"},
        {"*/+/=", "ffef"}, // "*" and "=" are skipped
        {"", ""},
        {"A", ""},
    };
    // Bits that do not fill a byte are dropped. "/+/" holds the values 63, 62 and 63, 18 bits in
    // all: they give ff and ef, and the last two bits are lost. A lone "A" has only six bits and
    // gives nothing.
    for (const auto& c : decodes) {
        SCOPED_TRACE(c.text);
        uint8_t out[16] = {};
        size_t n = Base64Decode(c.text, std::strlen(c.text), out, sizeof out);
        EXPECT_EQ(Bytes(out, out + n), FromHex(c.hex));
    }
    // A text longer than the room: counted in full, written within it.
    uint8_t small[2] = {};
    // Eight characters are 48 bits, so the result is 6 although there is room for 2. A caller has
    // to compare the result with its room before using that many bytes.
    EXPECT_EQ(Base64Decode("AAECAwQF", 8, small, sizeof small), 6u);
}

} // namespace
