/*
 * Tests the SM3 hash against stored vectors, against the SM3 in OpenSSL's default provider and
 * against a last block padded by hand. The parameterised tests repeat for the entries of
 * SM3_PATHS, while the plain tests run on whichever path is active. Comparisons mostly go through
 * two helpers, one calling SM3_Digest and one calling EVP. The rest cover the streaming context,
 * the length count, null contexts and the digest fetched by name from the project's own provider.
 */
#include "sdk/codec/sm/SM3.h"

#include "sdk/codec/sm/SMProvider.h"
#include "tests/sdk/codec/sm/SMTestSupport.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/provider.h>

namespace {

Bytes Digest(const Bytes& data)
{
    Bytes out(32);
    SM3_Digest(data.data(), data.size(), out.data());
    return out;
}

// OpenSSL's own SM3, from its default provider.
Bytes ReferenceDigest(const Bytes& data)
{
    // The property query pins the fetch to the default provider. Without it the project's provider
    // could answer once registered, and the code would be compared with itself.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", "provider=default");
    Bytes out(32);
    unsigned int n = 0;
    bool ok = md != nullptr && EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    EVP_MD_free(md);
    // ASSERT macros need a function that returns void, so the failure is recorded here and the
    // buffer is still returned.
    if (!ok) ADD_FAILURE() << "OpenSSL's SM3 is not available";
    return out;
}

// Every test of this fixture runs once on each compression function the processor has.
using SM3OnPath = OnPathFixture<SM3Path, SM3_UsePath, SM3_ActivePath, SM3_PathName>;

TEST_P(SM3OnPath, KnownAnswers)
{
    for (const auto& v : LoadVectors("sm3.vec")) {
        SCOPED_TRACE(v.source);
        Bytes msg;
        Bytes unit = v.Hex("Msg");
        // A one-byte unit with Repeat 3 gives a three-byte message.
        for (int i = 0; i < std::stoi(v.Text("Repeat")); ++i)
            msg.insert(msg.end(), unit.begin(), unit.end());
        EXPECT_EQ(FromHex(v.Text("Digest")), Digest(msg));
    }
}

TEST_P(SM3OnPath, EqualsOpenSSLForEveryLengthUpTo300)
{
    Bytes data = RandomBytes(300);
    // The range takes in both padding cases: 55 bytes still leave room for 0x80 and the 8-byte
    // length in one 64-byte block, 56 bytes need a second one.
    for (size_t n = 0; n <= data.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes part(data.begin(), data.begin() + static_cast<long>(n));
        ASSERT_EQ(ReferenceDigest(part), Digest(part));
    }
}

// Many blocks in one call keep the expansion's state apart from block to block.
TEST_P(SM3OnPath, EqualsOpenSSLOnLongInputs)
{
    // 256 whole blocks, then 271 blocks and 40 bytes, then 16384 blocks.
    for (size_t n : {16384u, 16384u + 1000u, 1u << 20}) {
        SCOPED_TRACE(n);
        Bytes data = RandomBytes(n);
        ASSERT_EQ(ReferenceDigest(data), Digest(data));
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, SM3OnPath, ::testing::ValuesIn(SM3_PATHS), SM3OnPath::ParamName);

TEST(SM3, DefaultPathIsTheBestTheProcessorHas)
{
    SM3Path best = SM3Path::Portable;
    // The last supported entry wins, so SM3_PATHS has to be ordered from least to most preferred.
    for (SM3Path p : SM3_PATHS)
        if (SM3_PathSupported(p)) best = p;
    EXPECT_EQ(best, SM3_ActivePath()) << SM3_PathName(SM3_ActivePath());
}

TEST(SM3, PiecesGiveTheOneShotDigest)
{
    Bytes data = RandomBytes(1000);
    const Bytes expected = Digest(data);
    // Sizes around the padding limit and the block size; 999 leaves a last piece of one byte.
    for (size_t piece : {1u, 55u, 56u, 63u, 64u, 65u, 128u, 999u}) {
        SCOPED_TRACE(piece);
        SM3_CTX ctx;
        ASSERT_EQ(1, SM3_Init(&ctx));
        for (size_t off = 0; off < data.size(); off += piece)
            ASSERT_EQ(1, SM3_Update(&ctx, data.data() + off, std::min(piece, data.size() - off)));
        Bytes out(32);
        ASSERT_EQ(1, SM3_Final(out.data(), &ctx));
        EXPECT_EQ(expected, out);
    }
    // Random split points, empty pieces included.
    for (int round = 0; round < 50; ++round) {
        SM3_CTX ctx;
        SM3_Init(&ctx);
        size_t off = 0;
        while (off < data.size()) {
            // Gives 0 to 129 bytes, up to two blocks and one byte. A zero leaves off where it was,
            // and the loop draws again.
            size_t n = std::min<size_t>(RandomBytes(1)[0] % 130, data.size() - off);
            SM3_Update(&ctx, data.data() + off, n);
            off += n;
        }
        Bytes out(32);
        SM3_Final(out.data(), &ctx);
        ASSERT_EQ(expected, out);
    }
}

// The length field is 64 bits wide: a message of 2^32 bytes and more must not wrap. Hashing
// 4 GiB in a test is too slow, so the context is set up as after 2^26 + 1 blocks and the last
// block is checked against one built by hand.
TEST(SM3, LengthCountIs64Bit)
{
    SM3_CTX ctx;
    SM3_Init(&ctx);
    // Only the count is forged; the chaining value is still the initial one, so the result is no
    // real message's digest.
    ctx.nblocks = (uint64_t{1} << 26) + 1; // 4 GiB + 64 bytes compressed
    const unsigned char tail[3] = {'a', 'b', 'c'};
    SM3_Update(&ctx, tail, 3);
    uint32_t chaining[8];
    // Three bytes do not fill a block, so this is the value the last compression starts from. It
    // has to be copied before SM3_Final runs that compression.
    std::memcpy(chaining, ctx.digest, sizeof(chaining));
    Bytes out(32);
    SM3_Final(out.data(), &ctx);

    const uint64_t bits = ((uint64_t{1} << 26) + 1) * 512 + 24;
    unsigned char block[64] = {'a', 'b', 'c', 0x80};
    // Big-endian length: i = 3 shifts by 32 and puts 2^35 >> 32 = 8 into block[59].
    for (int i = 0; i < 8; ++i)
        block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    SM3_CompressBlocks(chaining, block, 1);
    Bytes expected(32);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            expected[4 * i + j] = static_cast<unsigned char>(chaining[i] >> (24 - 8 * j));
    EXPECT_EQ(expected, out);
    EXPECT_EQ(0x08u, block[59]); // 2^35 bits: the count above 2^32 is really there
}

TEST(SM3, NullContextFails)
{
    unsigned char out[32];
    EXPECT_EQ(0, SM3_Init(nullptr));
    EXPECT_EQ(0, SM3_Update(nullptr, "a", 1));
    EXPECT_EQ(0, SM3_Final(out, nullptr));
}

TEST(SM3, ProviderDigestMatchesAcrossNames)
{
    // The fetches below find the project's provider only after registration.
    ASSERT_EQ(1, RegisterSMAlgorithms());
    const EVP_MD* md = GetSM3Digest();
    ASSERT_NE(nullptr, md);
    EXPECT_STREQ(ZELVANE_SM_PROVIDER_NAME, OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(md)));
    EXPECT_EQ(32, EVP_MD_get_size(md));
    EXPECT_EQ(64, EVP_MD_get_block_size(md));
    Bytes data = RandomBytes(777);
    for (const char* name : {"SM3", "sm3", "tls1-sm3", "ChinaSM3", "sm2-sm3", "ChinaSM2withSM3",
                             "1.2.156.10197.1.401"}) {
        SCOPED_TRACE(name);
        EVP_MD* fetched = EVP_MD_fetch(nullptr, name, ZELVANE_SM_PROPQUERY);
        ASSERT_NE(nullptr, fetched);
        EXPECT_STREQ(ZELVANE_SM_PROVIDER_NAME,
                     OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(fetched)));
        // Streamed through EVP in uneven pieces, copied halfway.
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        ASSERT_EQ(1, EVP_DigestInit_ex2(ctx.get(), fetched, nullptr));
        ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), data.data(), 100));
        EvpMdCtxPtr copy(EVP_MD_CTX_new());
        ASSERT_EQ(1, EVP_MD_CTX_copy_ex(copy.get(), ctx.get()));
        // The copy had taken 100 bytes, one block and 36 buffered ones, so the digest matches only
        // if both the chaining value and the buffer were copied.
        ASSERT_EQ(1, EVP_DigestUpdate(copy.get(), data.data() + 100, data.size() - 100));
        Bytes out(32);
        unsigned int n = 0;
        ASSERT_EQ(1, EVP_DigestFinal_ex(copy.get(), out.data(), &n));
        EXPECT_EQ(ReferenceDigest(data), out);
        EVP_MD_free(fetched);
    }
}

} // namespace
