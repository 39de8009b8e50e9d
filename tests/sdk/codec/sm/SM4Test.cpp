/*
 * Tests SM4 through its raw block, ECB and CBC calls and through OpenSSL's EVP interface. Stored
 * vectors, the default provider's ciphers and the portable path serve as references. Raw calls
 * work on a schedule of 32 words, built separately for each direction, and the CBC calls carry
 * their chaining value in the caller's IV buffer. Most EVP runs go through one helper that takes
 * the cipher, piece size and padding choice, so the project's cipher and the reference are driven
 * alike. Parameterised tests repeat for the entries of SM4_PATHS; the others use the active path.
 */
#include "sdk/codec/sm/SM4.h"

#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/sm/SMProvider.h"
#include "tests/sdk/codec/sm/SMTestSupport.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/provider.h>

namespace {

using SM4OnPath = OnPathFixture<SM4Path, SM4_UsePath, SM4_ActivePath, SM4_PathName>;

// Highest iteration count still run on the portable path; a vector with exactly 1000 is not
// skipped.
constexpr int kPortableIterationsMax = 1000;

TEST_P(SM4OnPath, KnownAnswers)
{
    for (const auto& v : LoadVectors("sm4.vec")) {
        SCOPED_TRACE(v.source);
        const Bytes key = v.Hex("Key");
        uint32_t enc[32], dec[32];
        // The last argument picks the direction: 1 builds the encryption schedule, 0 the one with
        // which the same SM4_CryptBlock undoes it.
        SM4_SetKey(key.data(), enc, 1);
        SM4_SetKey(key.data(), dec, 0);
        Bytes block = v.Hex("Plaintext");
        const int iterations = std::stoi(v.Text("Iterations"));
        // The word-wide S-box takes a minute for the million-fold example under the sanitizers; it
        // keeps the one-block example, and its S-box is checked against the standard's table when
        // compiled.
        if (GetParam() == SM4Path::Portable && iterations > kPortableIterationsMax) continue;
        // Each output is the next input, in the same buffer, so this also relies on SM4_CryptBlock
        // working in place.
        for (int i = 0; i < iterations; ++i)
            SM4_CryptBlock(block.data(), block.data(), enc);
        EXPECT_EQ(v.Hex("Ciphertext"), block);
        for (int i = 0; i < iterations; ++i)
            SM4_CryptBlock(block.data(), block.data(), dec);
        EXPECT_EQ(v.Hex("Plaintext"), block);
    }
}

TEST_P(SM4OnPath, WordStepsAndBulkCBCAgree)
{
    // Eleven blocks make two groups of four and a rest of three.
    const Bytes key = RandomBytes(16), iv = RandomBytes(16), data = RandomBytes(16 * 11);
    uint32_t enc[32], dec[32];
    SM4_SetKey(key.data(), enc, 1);
    SM4_SetKey(key.data(), dec, 0);

    // CBC with a zero IV on one block is the single-block cipher.
    unsigned char zero[16] = {}, single[16], cbc[16];
    SM4_CryptBlock(data.data(), single, enc);
    ASSERT_EQ(1, SM4_CBC_Block(data.data(), enc, zero, cbc, 1));
    EXPECT_EQ(0, std::memcmp(single, cbc, 16));
    EXPECT_EQ(0, std::memcmp(zero, cbc, 16)); // the IV buffer holds the new chaining value

    Bytes stepwise(data.size()), ivStep = iv;
    // Each call leaves its ciphertext block in ivStep, which chains it to the next call.
    for (size_t i = 0; i < data.size(); i += 16)
        SM4_CBC_Block(data.data() + i, enc, ivStep.data(), stepwise.data() + i, 1);
    Bytes bulk(data.size()), ivBulk = iv;
    // The length is given in blocks, not bytes: 176 / 16 = 11.
    SM4_CBC_Encrypt(data.data(), bulk.data(), data.size() / 16, enc, ivBulk.data());
    EXPECT_EQ(stepwise, bulk);
    // Both buffers must end up holding the last ciphertext block, or a message split over several
    // calls would chain differently.
    EXPECT_EQ(ivStep, ivBulk);

    // Decryption in place, step by step and in bulk (four blocks at a time plus the rest).
    Bytes inPlace = bulk;
    Bytes ivDec = iv;
    // The plaintext overwrites the ciphertext block that the next step needs for chaining, so
    // SM4_CBC_Block has to keep that block before it writes.
    for (size_t i = 0; i < inPlace.size(); i += 16)
        SM4_CBC_Block(inPlace.data() + i, dec, ivDec.data(), inPlace.data() + i, 0);
    EXPECT_EQ(data, inPlace);
    inPlace = bulk;
    // The loop above has moved ivDec on to the last ciphertext block, so the bulk run starts again
    // from the original IV.
    ivDec = iv;
    SM4_CBC_Decrypt(inPlace.data(), inPlace.data(), inPlace.size() / 16, dec, ivDec.data());
    EXPECT_EQ(data, inPlace);
    // Decryption must leave the same chaining value as encryption did: the last ciphertext block,
    // not the last plaintext block.
    EXPECT_EQ(ivBulk, ivDec);
}

// One EVP run over data in pieces of the given size (0: one piece).
bool RunCipher(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& iv,
               const Bytes& in, Bytes& out, size_t piece = 0, bool pad = true)
{
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    // Padding adds 1 to 16 bytes, so one spare block is enough: 300 bytes become 304, and 64
    // become 80.
    out.assign(in.size() + 16, 0);
    int total = 0;
    size_t off = 0;
    if (piece == 0) piece = in.size() == 0 ? 1 : in.size();
    // Empty input skips the loop, and whatever output there is comes from the final call alone.
    while (off < in.size()) {
        size_t n = std::min(piece, in.size() - off);
        int outl = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + total, &outl, in.data() + off,
                             static_cast<int>(n)) != 1)
            return false;
        // Bytes written and bytes taken differ from call to call, so they are counted apart.
        // Encrypting in pieces of 7, the first two updates write nothing and the third, at 21
        // bytes, writes 16.
        total += outl;
        off += n;
    }
    int outl = 0;
    // Bad padding and, with padding off, an incomplete block show up only here. The rejection
    // tests depend on this being returned as false.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &outl) != 1) return false;
    out.resize(static_cast<size_t>(total + outl));
    return true;
}

const EVP_CIPHER* ReferenceCipher()
{
    // Fetched on the first call and kept for the rest of the run. A failed fetch is kept as null
    // too, so the length test checks for null before it uses the cipher.
    static EVP_CIPHER* s_cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", "provider=default");
    return s_cipher;
}

TEST_P(SM4OnPath, EVPEqualsOpenSSLForEveryLengthUpTo300)
{
    const EVP_CIPHER* ours = GetSM4CBCCipher();
    ASSERT_NE(nullptr, ours);
    ASSERT_NE(nullptr, ReferenceCipher());
    // Makes sure the cipher under test is the project's; otherwise OpenSSL could be compared with
    // itself and the test would still pass.
    EXPECT_STREQ(ZELVANE_SM_PROVIDER_NAME, OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(ours)));
    const Bytes data = RandomBytes(300);
    for (size_t n = 0; n <= data.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes key = RandomBytes(16), iv = RandomBytes(16);
        const Bytes msg(data.begin(), data.begin() + static_cast<long>(n));
        Bytes c1, c2, p1, p2;
        ASSERT_TRUE(RunCipher(ours, true, key, iv, msg, c1));
        ASSERT_TRUE(RunCipher(ReferenceCipher(), true, key, iv, msg, c2));
        ASSERT_EQ(c2, c1);
        // A message of whole blocks gets a full block of padding: 0 bytes give 16, 15 give 16, and
        // 16 give 32.
        EXPECT_EQ(n / 16 * 16 + 16, c1.size()); // padding is on by default
        // Each side decrypts the other's ciphertext, so an error that cancels out within one
        // implementation still shows.
        ASSERT_TRUE(RunCipher(ours, false, key, iv, c2, p1));
        ASSERT_TRUE(RunCipher(ReferenceCipher(), false, key, iv, c1, p2));
        ASSERT_EQ(msg, p1);
        ASSERT_EQ(msg, p2);
    }
}

TEST_P(SM4OnPath, EVPStreamingAcrossBlockBoundaries)
{
    const Bytes key = RandomBytes(16), iv = RandomBytes(16), msg = RandomBytes(1000);
    Bytes expected, plain;
    ASSERT_TRUE(RunCipher(ReferenceCipher(), true, key, iv, msg, expected));
    // Sizes just off a multiple of 16 change the number of buffered bytes with each call; 16 and
    // 64 keep to block boundaries.
    for (size_t piece : {1u, 7u, 15u, 16u, 17u, 31u, 33u, 64u, 100u}) {
        SCOPED_TRACE(piece);
        Bytes c;
        ASSERT_TRUE(RunCipher(GetSM4CBCCipher(), true, key, iv, msg, c, piece));
        EXPECT_EQ(expected, c);
        // With padding on, an update cannot know whether the newest whole block is the last one.
        // It has to hold that block back, so the output lags behind the input.
        ASSERT_TRUE(RunCipher(GetSM4CBCCipher(), false, key, iv, c, plain, piece));
        EXPECT_EQ(msg, plain);
    }
}

TEST_P(SM4OnPath, EVPInPlaceUpdatesWithBufferedBytes)
{
    // 203 bytes are 12 blocks and 11 bytes, which pad to 208.
    const Bytes key = RandomBytes(16), iv = RandomBytes(16), msg = RandomBytes(203);
    Bytes expected;
    ASSERT_TRUE(RunCipher(ReferenceCipher(), true, key, iv, msg, expected));
    for (int encrypt : {1, 0}) {
        SCOPED_TRACE(encrypt);
        Bytes buf = encrypt ? msg : expected;
        buf.resize(buf.size() + 16);
        // The 16 bytes just added to buf are spare room and not part of the input.
        const size_t inLen = encrypt ? msg.size() : expected.size();
        EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        ASSERT_EQ(1, EVP_CipherInit_ex2(ctx.get(), GetSM4CBCCipher(), key.data(), iv.data(),
                                        encrypt, nullptr));
        // A first piece that leaves bytes buffered, then the rest in place.
        Bytes out(inLen + 16);
        int total = 0, outl = 0;
        // Five bytes do not fill a block, so nothing is written yet and they wait in the context.
        ASSERT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &outl, buf.data(), 5));
        total += outl;
        // The five buffered bytes put the output ahead of the input. The first output block covers
        // 16 bytes from buf + 5, but only 11 of those have been used by then, so the cipher must
        // save the other five before writing over them.
        ASSERT_EQ(1, EVP_CipherUpdate(ctx.get(), buf.data() + 5, &outl, buf.data() + 5,
                                      static_cast<int>(inLen - 5)));
        std::memcpy(out.data() + total, buf.data() + 5, static_cast<size_t>(outl));
        total += outl;
        ASSERT_EQ(1, EVP_CipherFinal_ex(ctx.get(), out.data() + total, &outl));
        total += outl;
        out.resize(static_cast<size_t>(total));
        EXPECT_EQ(encrypt ? expected : msg, out);
    }
}

// Every path against the portable one on the same random keys and data: the key schedule, ECB
// and CBC both ways, in place and not, for every block count up to past two chunks of the widest
// path, so each chunk size and every padded tail is crossed.
TEST_P(SM4OnPath, AgreesWithPortable)
{
    const SM4Path path = GetParam();
    constexpr size_t kMaxBlocks = 70;
    const Bytes data = RandomBytes(16 * kMaxBlocks);
    // Zero blocks is included: the calls must then write no data and leave the IV as it was.
    for (size_t n = 0; n <= kMaxBlocks; ++n) {
        SCOPED_TRACE(n);
        const Bytes key = RandomBytes(16), iv = RandomBytes(16);
        const Bytes msg(data.begin(), data.begin() + static_cast<long>(16 * n));
        struct Result {
            uint32_t enc[32], dec[32];
            Bytes ecb, ecbBack, cbc, cbcIV, cbcBack, cbcBackIV, inPlace;
        } r[2];
        for (int i = 0; i < 2; ++i) {
            // r[0] holds the portable results and r[1] those of the path under test. The order
            // matters: the second round leaves the fixture's path active again.
            ASSERT_TRUE(SM4_UsePath(i == 0 ? SM4Path::Portable : path));
            Result& x = r[i];
            SM4_SetKey(key.data(), x.enc, 1);
            SM4_SetKey(key.data(), x.dec, 0);
            x.ecb.resize(msg.size());
            SM4_ECB(msg.data(), x.ecb.data(), n, x.enc);
            // Copied first so that decryption runs in place, while x.ecb stays intact for the
            // comparison.
            x.ecbBack = x.ecb;
            SM4_ECB(x.ecbBack.data(), x.ecbBack.data(), n, x.dec);
            x.cbc.resize(msg.size());
            x.cbcIV = iv;
            SM4_CBC_Encrypt(msg.data(), x.cbc.data(), n, x.enc, x.cbcIV.data());
            x.cbcBack.resize(msg.size());
            x.cbcBackIV = iv;
            SM4_CBC_Decrypt(x.cbc.data(), x.cbcBack.data(), n, x.dec, x.cbcBackIV.data());
            x.inPlace = x.cbc;
            Bytes ivInPlace = iv;
            SM4_CBC_Decrypt(x.inPlace.data(), x.inPlace.data(), n, x.dec, ivInPlace.data());
            EXPECT_EQ(x.cbcBackIV, ivInPlace);
        }
        // The schedules must match word for word, not just give the same ciphertext, so a schedule
        // built on one path also works on another.
        EXPECT_EQ(0, std::memcmp(r[0].enc, r[1].enc, sizeof(r[0].enc)));
        EXPECT_EQ(0, std::memcmp(r[0].dec, r[1].dec, sizeof(r[0].dec)));
        EXPECT_EQ(r[0].ecb, r[1].ecb);
        EXPECT_EQ(r[0].cbc, r[1].cbc);
        EXPECT_EQ(r[0].cbcIV, r[1].cbcIV);
        EXPECT_EQ(msg, r[1].ecbBack);
        EXPECT_EQ(msg, r[1].cbcBack);
        EXPECT_EQ(msg, r[1].inPlace);
        EXPECT_EQ(r[0].cbcBackIV, r[1].cbcBackIV);
        // With no blocks there is no last ciphertext block to compare with.
        if (n != 0) {
            EXPECT_EQ(Bytes(r[1].cbc.end() - 16, r[1].cbc.end()), r[1].cbcBackIV);
        }
    }
}

// Against OpenSSL's own ECB, which no path here shares code with.
TEST_P(SM4OnPath, ECBEqualsOpenSSL)
{
    EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "SM4-ECB", "provider=default");
    ASSERT_NE(nullptr, ecb);
    const Bytes key = RandomBytes(16), msg = RandomBytes(16 * 37);
    Bytes reference;
    // ECB uses no IV, so the 16 bytes only fill the parameter. Padding is off because SM4_ECB adds
    // none, and both outputs must be 592 bytes long.
    const bool ok = RunCipher(ecb, true, key, Bytes(16), msg, reference, 0, false);
    // Freed before the assertion, since a failing ASSERT leaves the test at once.
    EVP_CIPHER_free(ecb);
    ASSERT_TRUE(ok);
    uint32_t rk[32];
    SM4_SetKey(key.data(), rk, 1);
    Bytes ours(msg.size());
    SM4_ECB(msg.data(), ours.data(), msg.size() / 16, rk);
    EXPECT_EQ(reference, ours);
}

INSTANTIATE_TEST_SUITE_P(AllPaths, SM4OnPath, ::testing::ValuesIn(SM4_PATHS), SM4OnPath::ParamName);

TEST(SM4, DefaultPathIsTheBestTheProcessorHas)
{
    SM4Path best = SM4Path::Portable;
    // As the last supported entry wins, SM4_PATHS must list the preferred paths later.
    for (SM4Path p : SM4_PATHS)
        if (SM4_PathSupported(p)) best = p;
    EXPECT_EQ(best, SM4_ActivePath()) << SM4_PathName(SM4_ActivePath());
    EXPECT_TRUE(SM4_PathSupported(SM4Path::Portable));
}

TEST(SM4CBC, PaddingOffAndOneShotCipher)
{
    const Bytes key = RandomBytes(16), iv = RandomBytes(16), msg = RandomBytes(64);
    Bytes ours, reference;
    ASSERT_TRUE(RunCipher(GetSM4CBCCipher(), true, key, iv, msg, ours, 0, false));
    ASSERT_TRUE(RunCipher(ReferenceCipher(), true, key, iv, msg, reference, 0, false));
    EXPECT_EQ(reference, ours);
    // Padding would have made it 80.
    EXPECT_EQ(64u, ours.size());

    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    ASSERT_EQ(1,
              EVP_CipherInit_ex2(ctx.get(), GetSM4CBCCipher(), key.data(), iv.data(), 1, nullptr));
    Bytes out(64);
    // For a cipher from a provider, EVP_Cipher returns the number of bytes written, not 1.
    ASSERT_EQ(64, EVP_Cipher(ctx.get(), out.data(), msg.data(), 64));
    EXPECT_EQ(reference, out);
    unsigned char updated[16];
    OSSL_PARAM params[] = {
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, updated, sizeof(updated)),
        OSSL_PARAM_END};
    ASSERT_EQ(1, EVP_CIPHER_CTX_get_params(ctx.get(), params));
    // The updated IV is the chaining value for a next call, here the last ciphertext block, bytes
    // 48 to 63.
    EXPECT_EQ(0, std::memcmp(updated, out.data() + 48, 16));
}

TEST(SM4CBC, RejectsBadInput)
{
    const Bytes key = RandomBytes(16), iv = RandomBytes(16);
    Bytes out;
    // Without padding the data must be whole blocks.
    EXPECT_FALSE(RunCipher(GetSM4CBCCipher(), true, key, iv, RandomBytes(17), out, 0, false));
    // A last block whose padding byte is 0, or more than 16, or inconsistent.
    for (unsigned char last : {0x00, 0x11, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(last));
        // With 0x02 left in the last byte this would be valid padding, so the changed byte alone
        // causes the refusal.
        Bytes plain(32, 0x02);
        plain[31] = last;
        Bytes c;
        // Padding is off here so that the crafted last block is encrypted as it stands; the
        // decryption below has it on and must refuse the block.
        ASSERT_TRUE(RunCipher(GetSM4CBCCipher(), true, key, iv, plain, c, 0, false));
        EXPECT_FALSE(RunCipher(GetSM4CBCCipher(), false, key, iv, c, out));
    }
    Bytes inconsistent(32, 0x03);
    // The last byte, 3, claims that bytes 29 to 31 all hold 3, and byte 29 breaks that.
    inconsistent[29] = 0x04;
    Bytes c;
    ASSERT_TRUE(RunCipher(GetSM4CBCCipher(), true, key, iv, inconsistent, c, 0, false));
    EXPECT_FALSE(RunCipher(GetSM4CBCCipher(), false, key, iv, c, out));
    // Ciphertext that is not whole blocks.
    EXPECT_FALSE(RunCipher(GetSM4CBCCipher(), false, key, iv, RandomBytes(33), out));
    // Padded ciphertext has at least one block, so empty input must fail as well.
    EXPECT_FALSE(RunCipher(GetSM4CBCCipher(), false, key, iv, Bytes{}, out));
    // Key and IV lengths are fixed.
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Without key and IV this only selects the cipher and direction, which is enough to query and
    // try the lengths.
    ASSERT_EQ(1, EVP_CipherInit_ex2(ctx.get(), GetSM4CBCCipher(), nullptr, nullptr, 1, nullptr));
    // Anything but 1 counts as refusal, since EVP calls may report failure as zero or a negative
    // value.
    EXPECT_NE(1, EVP_CIPHER_CTX_set_key_length(ctx.get(), 24));
    EXPECT_EQ(16, EVP_CIPHER_CTX_get_key_length(ctx.get()));
    EXPECT_EQ(16, EVP_CIPHER_CTX_get_iv_length(ctx.get()));
    EXPECT_EQ(EVP_CIPH_CBC_MODE, EVP_CIPHER_get_mode(GetSM4CBCCipher()));
}

TEST(SM4CBC, FetchedByEveryName)
{
    ASSERT_EQ(1, RegisterSMAlgorithms());
    // OpenSSL matches names without regard to case. The plain "SM4" and the shorter object
    // identifier must lead to the project's provider too.
    for (const char* name : {"SM4-CBC", "sm4-cbc", "SM4", "ChinaSM4-CBC", "1.2.156.10197.1.104",
                             "1.2.156.10197.1.104.2"}) {
        SCOPED_TRACE(name);
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, ZELVANE_SM_PROPQUERY);
        ASSERT_NE(nullptr, c);
        EXPECT_STREQ(ZELVANE_SM_PROVIDER_NAME,
                     OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(c)));
        EVP_CIPHER_free(c);
    }
}

} // namespace
