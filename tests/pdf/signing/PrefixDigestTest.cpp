// The digests of a file's first bytes, fed from blocks read for other reasons: whatever the blocks'
// order, overlap or reach, each digest holds exactly the run from the file's start, checked
// against OpenSSL's one-shot digest of those bytes (with the Z value first for SM2).
#include "pdf/signing/PrefixDigest.h"

#include "pdf/signing/PdfSignatureWriter.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <vector>

namespace {

using namespace pdfsign;

// Feeds PrefixDigest blocks of a 5000-byte buffer in several orders and compares each signer's
// digest with one computed in a single call. An RSA and an SM2 record sit in one linked list, so
// the same blocks must serve both. Finish finalises a copy of the kept context, because finalising
// would end the context that PrefixDigest still holds, and OneShot supplies the expected value.
std::string Finish(const EVP_MD_CTX* kept)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_MD_CTX_copy_ex(md, kept), 1);
    EXPECT_EQ(EVP_DigestFinal_ex(md, out, &len), 1);
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string OneShot(const EVP_MD* type, const std::string& first, const std::string& data)
{
    std::string all = first + data;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(all.data(), all.size(), out, &len, type, nullptr), 1);
    return std::string(reinterpret_cast<char*>(out), len);
}

TEST(PrefixDigestTest, HoldsTheRunFromTheFilesStartWhateverTheBlocks)
{
    std::string file(5000, '\0');
    // Neighbouring bytes differ by 131 modulo 256, so a run shifted by a few bytes gives another
    // digest.
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>(i * 131 + 7);
    // Less than the file's 5000 bytes, so blocks can reach past it and the surplus must stay out
    // of the digests.
    const int64_t end = 4000;
    unsigned char z[kZValueSize];
    for (size_t i = 0; i < sizeof z; ++i)
        z[i] = static_cast<unsigned char>(0xA0 + i);
    PdfSignerRecord rsa{nullptr, 1,      SUBFILTER_PKCS7_DETACHED, NID_sha256, nullptr,
                        nullptr, nullptr};
    PdfSignerRecord sm2{nullptr, 1, SUBFILTER_SM2_DETACHED, NID_sha256, z, nullptr, nullptr};
    // Declared before first, which links to it: the list runs rsa, then sm2.
    SignatureFixup second{nullptr, 0, 0, 0, 0, &sm2, nullptr, 0};
    SignatureFixup first{nullptr, 0, 0, 0, 0, &rsa, &second, 0};

    struct Block {
        int64_t pos;
        size_t size;
    };
    // hashed is the expected length of the unbroken run. In the overlapping case the run grows
    // 256, 256, 640, 4000; in the gap case it stays at 1000, since the later blocks start at 2000
    // and 1500.
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        int64_t hashed;
    } cases[] = {
        {"in order, past the end", {{0, 1024}, {1024, 1024}, {2048, 2952}}, end},
        {"repeated and overlapping", {{0, 256}, {0, 256}, {128, 512}, {600, 3400}}, end},
        {"a gap stops the run", {{0, 1000}, {2000, 1000}, {1500, 100}}, 1000},
        {"nothing from the start", {{100, 4900}}, 0},
        {"read back after the end", {{0, 4000}, {3000, 2000}, {4000, 1000}}, end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrefixDigest prefix(&first, end);
        ASSERT_TRUE(prefix.Ready());
        for (const Block& b : c.blocks)
            prefix.Watcher()->seen(prefix.Watcher()->opaque, b.pos,
                                   reinterpret_cast<const unsigned char*>(file.data()) + b.pos,
                                   b.size);
        EXPECT_EQ(prefix.Hashed(), c.hashed);
        EXPECT_EQ(prefix.Complete(), c.hashed == end);
        std::string run = file.substr(0, static_cast<size_t>(c.hashed));
        EXPECT_EQ(Finish(prefix.DigestOf(&rsa)), OneShot(EVP_sha256(), "", run));
        // The SM2 record is hashed with SM3 although it names NID_sha256, and z goes in ahead of
        // the file's bytes.
        EXPECT_EQ(Finish(prefix.DigestOf(&sm2)),
                  OneShot(EVP_sm3(), std::string(reinterpret_cast<char*>(z), sizeof z), run));
    }
    // A record whose digest cannot start leaves the whole set unused.
    PdfSignerRecord none{nullptr, 1, 99, NID_sha256, nullptr, nullptr, nullptr};
    // The two good records follow the bad one, so the null digest for rsa shows that they are
    // given up too.
    SignatureFixup unusable{nullptr, 0, 0, 0, 0, &none, &first, 0};
    PrefixDigest broken(&unusable, end);
    EXPECT_FALSE(broken.Ready());
    EXPECT_EQ(broken.DigestOf(&rsa), nullptr);
}

} // namespace
