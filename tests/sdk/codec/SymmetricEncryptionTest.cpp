/*
 * Checks file encryption, SM4-CBC on buffers, 3DES key generation and the cipher lookup by NID.
 * The file tests write a plaintext to a temporary directory, run it through SymFileEncrypt and
 * SymFileDecrypt, and compare the result with what the openssl command makes of the same key, IV
 * and input. A table of cipher cases drives both sides, so one row supplies the NID for the
 * toolkit and the name for openssl. Failure tests use damaged ciphertext, a stream that delivers
 * less than it claims and a device that refuses writes. The SM4 buffer tests start from a known
 * answer read from a fixture file.
 */
#include "FormatsTestSupport.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/RSADataEncryption.h"
#include "sdk/codec/SMAlgorithms.h"
#include "tests/support/TempDir.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sstream>

using namespace formats_test;

namespace {

// One cipher as both sides know it. An nIVSize of 0 means that the openssl command gets no -iv
// argument and the toolkit gets an IV length of 0.
struct CipherCase {
    int nNID;
    const char* pszOpenSSL; // the openssl enc name
    int nKeySize;
    int nIVSize;
    size_t cbBlock; // 1 for the stream cipher
    // Set for ciphers that OpenSSL 3 keeps in its legacy provider, such as RC4.
    bool fLegacy;
};

// The order matters: RefusesBadArguments picks 3DES as entry 1 and SM4 as entry 3, so new rows
// belong at the end.
const CipherCase kEncryptCiphers[] = {
    {NID_rc4, "rc4", 16, 0, 1, true},
    {NID_des_ede3_cbc, "des-ede3-cbc", 24, 8, 8, false},
    {NID_aes_256_ecb, "aes-256-ecb", 32, 0, 16, false},
    {SMNID_SM4_CBC, "sm4-cbc", 16, 16, 16, false},
};

// Block padding adds between one byte and a whole block, so a length that already fits still
// grows: 16384 bytes with 16-byte blocks give (1024 + 1) * 16 = 16400, and 100 bytes with 8-byte
// blocks give 104. A stream cipher keeps the length.
size_t PaddedSize(size_t n, size_t cbBlock)
{
    return cbBlock == 1 ? n : (n / cbBlock + 1) * cbBlock;
}

// The same encryption by the openssl command.
Bytes OpenSSLEncrypt(const CipherCase& c, const Bytes& key, const Bytes& iv, const std::string& src,
                     const std::string& dst, bool fDecrypt = false)
{
    std::string args = "enc -" + std::string(c.pszOpenSSL) + (fDecrypt ? " -d" : "") + " -K " +
                       Hex(key) + (c.nIVSize > 0 ? " -iv " + Hex(iv) : "") + " -in " + src +
                       " -out " + dst;
    // Once a provider is named on the command line, OpenSSL no longer loads the default one by
    // itself, so both have to be listed.
    if (c.fLegacy) args += " -provider legacy -provider default";
    EXPECT_EQ(0, RunOpenSSL(args)) << args;
    return ReadFileBytes(dst);
}

ErrorCode EncryptFile(const CipherCase& c, const Bytes& key, const Bytes& iv,
                      const std::string& src, const std::string& dst)
{
    // Both streams close when the function returns, so the caller can read the finished target by
    // its path. Opening with "wb" also empties whatever an earlier round left there.
    FilePtr in = Open(src, "rb");
    FilePtr out = Open(dst, "wb");
    return SymFileEncrypt(key.data(), static_cast<int>(key.size()), iv.data(),
                          static_cast<int>(iv.size()), c.nNID, in.get(), out.get());
}

ErrorCode DecryptFile(int nNID, const Bytes& key, const Bytes& iv, const std::string& src,
                      const std::string& dst)
{
    FilePtr in = Open(src, "rb");
    FilePtr out = Open(dst, "wb");
    return SymFileDecrypt(key.data(), static_cast<int>(key.size()), iv.data(),
                          static_cast<int>(iv.size()), nNID, in.get(), out.get());
}

TEST(SymFile, MatchesOpenSSLAcrossBlockBoundaries)
{
    TempDir dir;
    // One block of the file loop, one block and one octet, and several blocks.
    const size_t kSizes[] = {1, 100, 16384, 16385, 100000};
    for (const CipherCase& c : kEncryptCiphers) {
        Bytes key = Pattern(c.nKeySize, 7);
        Bytes iv = Pattern(c.nIVSize, 8);
        for (size_t n : kSizes) {
            SCOPED_TRACE(std::string(c.pszOpenSSL) + " " + std::to_string(n));
            std::string plain = dir.Path() + "/plain", ours = dir.Path() + "/ours",
                        theirs = dir.Path() + "/theirs", back = dir.Path() + "/back";
            Bytes data = Pattern(n, static_cast<unsigned>(n));
            WriteFileBytes(plain, data);
            ASSERT_EQ(VELM_OK, EncryptFile(c, key, iv, plain, ours));
            Bytes cipher = ReadFileBytes(ours);
            EXPECT_EQ(PaddedSize(n, c.cbBlock), cipher.size());
            // Equal ciphertext, not just a successful round trip, is required: an error made alike
            // in encrypting and decrypting would pass the second check but not this one.
            EXPECT_TRUE(cipher == OpenSSLEncrypt(c, key, iv, plain, theirs));
            ASSERT_EQ(VELM_OK, DecryptFile(c.nNID, key, iv, ours, back));
            EXPECT_TRUE(data == ReadFileBytes(back));
        }
    }
}

TEST(SymFile, DecryptsTheCiphersItDoesNotEncryptWith)
{
    TempDir dir;
    // The toolkit reads these two ciphers but refuses to write them, so the ciphertext has to come
    // from openssl. "des-ede3" is the openssl name of three-key triple DES in ECB mode.
    const CipherCase kDecryptOnly[] = {
        {NID_des_ede3_ecb, "des-ede3", 24, 0, 8, false},
        {NID_aes_256_cbc, "aes-256-cbc", 32, 16, 16, false},
    };
    std::string plain = dir.Path() + "/plain", cipher = dir.Path() + "/cipher",
                back = dir.Path() + "/back";
    // More than the 16384 bytes of one file loop, so decryption has to carry its state from one
    // block of the loop to the next.
    Bytes data = Pattern(20000);
    WriteFileBytes(plain, data);
    for (const CipherCase& c : kDecryptOnly) {
        SCOPED_TRACE(c.pszOpenSSL);
        Bytes key = Pattern(c.nKeySize, 3), iv = Pattern(c.nIVSize, 4);
        OpenSSLEncrypt(c, key, iv, plain, cipher);
        // This call empties the target as it opens it; the decryption below opens the same path
        // again and fills it.
        EXPECT_EQ(CODEC_E_INVALID_PARAMETER, EncryptFile(c, key, iv, plain, back));
        ASSERT_EQ(VELM_OK, DecryptFile(c.nNID, key, iv, cipher, back));
        EXPECT_TRUE(data == ReadFileBytes(back));
    }
}

TEST(SymFile, RefusesBadArguments)
{
    TempDir dir;
    std::string plain = dir.Path() + "/plain", empty = dir.Path() + "/empty";
    WriteFileBytes(plain, Pattern(100));
    WriteFileBytes(empty, {});
    const CipherCase& des3 = kEncryptCiphers[1];
    const CipherCase& sm4 = kEncryptCiphers[3];
    // cbKey and cbIV are the lengths really passed to the calls. Of the cipher case only nNID is
    // used here, so the sizes inside it do not have to agree with them.
    struct Case {
        const char* name;
        CipherCase c;
        size_t cbKey, cbIV;
        const std::string* src;
        // An empty source has its own result, 30, while a wrong cipher, key length or IV length
        // gives 87. Both directions must answer alike.
        ErrorCode nEncrypt, nDecrypt;
    } cases[] = {
        {"unknown NID", {999, "", 16, 16, 16, false}, 16, 16, &plain, 87, 87},
        {"3DES with a 16-byte key", des3, 16, 8, &plain, 87, 87},
        {"3DES with a 16-byte IV", des3, 24, 16, &plain, 87, 87},
        {"SM4 with an 8-byte IV", sm4, 16, 8, &plain, 87, 87},
        {"SM4 with a 24-byte key", sm4, 24, 16, &plain, 87, 87},
        {"empty source", sm4, 16, 16, &empty, 30, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes key = Pattern(c.cbKey), iv = Pattern(c.cbIV);
        std::string out = dir.Path() + "/out";
        EXPECT_EQ(c.nEncrypt, EncryptFile(c.c, key, iv, *c.src, out));
        // The target was emptied on opening, so a size of 0 shows that the refused call wrote
        // nothing, not even a padding block.
        EXPECT_EQ(0u, ReadFileBytes(out).size());
        EXPECT_EQ(c.nDecrypt, DecryptFile(c.c.nNID, key, iv, *c.src, out));
        EXPECT_EQ(0u, ReadFileBytes(out).size());
    }
    // The key pointer is null while its stated length of 16 is right, so a check of lengths alone
    // would let this through. The temporary IV lives until the end of the whole call.
    FilePtr in = Open(plain, "rb");
    EXPECT_EQ(
        87, SymFileEncrypt(nullptr, 16, Pattern(16).data(), 16, SMNID_SM4_CBC, in.get(), in.get()));
}

TEST(SymFile, FailedDecryptionLeavesNoPlaintext)
{
    TempDir dir;
    const CipherCase& sm4 = kEncryptCiphers[3];
    // The wrong key has the right length, so it passes the argument checks and fails only when the
    // padding of the last block is examined.
    Bytes key = Pattern(16, 1), iv = Pattern(16, 2), wrong = Pattern(16, 9);
    std::string plain = dir.Path() + "/plain", cipher = dir.Path() + "/cipher",
                out = dir.Path() + "/out", cut = dir.Path() + "/cut";
    WriteFileBytes(plain, Pattern(50000));
    ASSERT_EQ(VELM_OK, EncryptFile(sm4, key, iv, plain, cipher));
    Bytes ciphertext = ReadFileBytes(cipher);
    // 50000 bytes are padded to 50016; without the last five, 50011 remain, which is 3125 whole
    // blocks and 11 bytes. The fault shows only at the end, when earlier parts of the file have
    // already been decrypted.
    WriteFileBytes(cut, Bytes(ciphertext.begin(), ciphertext.end() - 5));

    // What the target held before the operation stays; only what it wrote is taken back.
    const Bytes kBefore = {'k', 'e', 'e', 'p'};
    struct Case {
        const char* name;
        const Bytes* key;
        const std::string* src;
    } cases[] = {{"wrong key", &wrong, &cipher}, {"not whole blocks", &key, &cut}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(out, kBefore);
        FilePtr in = Open(*c.src, "rb");
        // Append mode keeps the four bytes already in the file and puts new output after them;
        // "wb" would have destroyed what the test wants to find again.
        FilePtr target = Open(out, "ab");
        EXPECT_EQ(CODEC_E_DECRYPTION_FAILED, SymFileDecrypt(c.key->data(), 16, iv.data(), 16,
                                                            SMNID_SM4_CBC, in.get(), target.get()));
        // Closing flushes anything still buffered. Reading the file earlier could miss plaintext
        // that reaches the disk only at this point.
        target.reset();
        EXPECT_TRUE(kBefore == ReadFileBytes(out));
    }
}

// A stream that claims a size and then yields fewer bytes: a source that shrank while it was
// read, or a device that returns nothing without an error.
struct ShrunkSource {
    // The size that a seek to the end reports.
    off_t cbClaimed;
    // Where reading stops, whatever size was claimed.
    off_t cbReal;
    off_t pos = 0;
};

// The stream keeps a pointer to the caller's state and does not own it, so the state must be
// declared before the stream and outlive it.
FilePtr OpenShrunkSource(ShrunkSource* pState)
{
    cookie_io_functions_t io{};
    // At the end the callback returns 0 and never an error, so stdio sees a plain end of file. The
    // code under test can notice the gap only by comparing the bytes it got with the size it
    // measured.
    io.read = [](void* cookie, char* buf, size_t size) -> ssize_t {
        auto s = static_cast<ShrunkSource*>(cookie);
        // A seek to the end can leave pos at 100000 with only 20000 real bytes. Without the first
        // test the difference would be negative and become a huge size_t. At pos 16384 the same
        // source has 3616 bytes left.
        size_t n = s->pos >= s->cbReal ? 0 : std::min<size_t>(size, s->cbReal - s->pos);
        std::memset(buf, 'x', n);
        s->pos += static_cast<off_t>(n);
        return static_cast<ssize_t>(n);
    };
    // Offsets from the end count from cbClaimed, which is how the false size reaches the caller.
    // The callback has to write the resulting position back through offset, as fopencookie
    // requires.
    io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
        auto s = static_cast<ShrunkSource*>(cookie);
        s->pos = whence == SEEK_END   ? s->cbClaimed + *offset
                 : whence == SEEK_CUR ? s->pos + *offset
                                      : *offset;
        *offset = s->pos;
        return 0;
    };
    return FilePtr(fopencookie(pState, "rb", io));
}

TEST(SymFile, ShortReadsAndWritesFail)
{
    TempDir dir;
    Bytes key = Pattern(16), iv = Pattern(16);
    struct Case {
        const char* name;
        off_t cbReal;
    } cases[] = {{"source yields nothing", 0}, {"source ends early", 20000}};
    // No bytes at all and an early end must both give the read fault; treating the early end as a
    // normal one would produce a ciphertext of a cut file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShrunkSource state{100000, c.cbReal};
        FilePtr in = OpenShrunkSource(&state);
        FilePtr out = Open(dir.Path() + "/out", "wb");
        EXPECT_EQ(CODEC_E_READ_FAULT, SymFileEncrypt(key.data(), 16, iv.data(), 16, SMNID_SM4_CBC,
                                                     in.get(), out.get()));
    }
    std::string plain = dir.Path() + "/plain";
    WriteFileBytes(plain, Pattern(100000));
    FilePtr in = Open(plain, "rb");
    // Linux lets this device be opened for writing but fails each write as if the disk were full.
    FilePtr full = Open("/dev/full", "wb");
    ASSERT_TRUE(full);
    EXPECT_EQ(CODEC_E_WRITE_FAULT,
              SymFileEncrypt(key.data(), 16, iv.data(), 16, SMNID_SM4_CBC, in.get(), full.get()));
}

TEST(GenerateSymKey, GivesThreeOddParityDESKeys)
{
    BYTE* pbyFirst = nullptr;
    int nLength = 0;
    ASSERT_EQ(VELM_OK, GenerateSymKey(&pbyFirst, &nLength));
    Owned<BYTE> first(pbyFirst);
    ASSERT_EQ(24, nLength);
    // A DES key byte holds seven key bits and one parity bit that makes the number of ones odd:
    // 0x01 passes, 0x03 with its two ones would not.
    for (int i = 0; i < nLength; ++i)
        EXPECT_EQ(1, __builtin_popcount(pbyFirst[i]) & 1) << i;
    BYTE* pbySecond = nullptr;
    ASSERT_EQ(VELM_OK, GenerateSymKey(&pbySecond, &nLength));
    Owned<BYTE> second(pbySecond);
    // Two calls must not give the same key; with random 24-byte keys an accidental match is not a
    // practical concern.
    EXPECT_NE(0, std::memcmp(pbyFirst, pbySecond, 24));
}

TEST(GetEVPCipherbyNID, KnowsTheTable)
{
    // The numbers are written out instead of taken from macros, so a table entry that moves to
    // another number fails here.
    struct Case {
        int nNID;
        int nKeyLength;
    } cases[] = {{5, 16}, {33, 24}, {44, 24}, {426, 32}, {427, 32}, {923, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nNID);
        const EVP_CIPHER* pCipher = nullptr;
        ASSERT_EQ(VELM_OK, GetEVPCipherbyNID(c.nNID, &pCipher));
        EXPECT_EQ(c.nKeyLength, EVP_CIPHER_get_key_length(pCipher));
    }
    const EVP_CIPHER* pCipher = nullptr;
    // OpenSSL knows this cipher, but the table does not list it: the lookup must not simply pass
    // any NID on to OpenSSL.
    EXPECT_EQ(87, GetEVPCipherbyNID(NID_aes_128_cbc, &pCipher));
    EXPECT_EQ(87, GetEVPCipherbyNID(0, &pCipher));
}

// The SM4 example of GB/T 32907-2016 (GM/T 0002-2012), Appendix A, example 1.
struct SM4Vector {
    Bytes key, plain, cipher;
};

// Reads lines of the form "Name = hex", skipping blank lines, comments and unknown names. If the
// file can't be opened the vector stays empty, which the test catches by checking the key length
// first.
SM4Vector ReadSM4Vector()
{
    SM4Vector v;
    std::ifstream in(FixturePath("sm4.vec"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::string name = line.substr(0, line.find(" = "));
        Bytes value = FromHex(line.substr(line.find(" = ") + 3));
        if (name == "Key") v.key = value;
        if (name == "Plaintext") v.plain = value;
        if (name == "Ciphertext") v.cipher = value;
    }
    return v;
}

TEST(SM4CBC, KnownAnswerAndSizes)
{
    SM4Vector v = ReadSM4Vector();
    ASSERT_EQ(16u, v.key.size());
    // With a zero IV the first CBC block is the bare block cipher.
    Bytes zeroIV(16, 0);
    BYTE* pbyCipher = nullptr;
    int cbCipher = 0;
    ASSERT_EQ(VELM_OK, SM4_Encrypt_CBC(zeroIV.data(), v.key.data(), v.plain.data(), 16, &pbyCipher,
                                       &cbCipher));
    Owned<BYTE> cipher(pbyCipher);
    // A plaintext of exactly one block gains a full block of padding, so 16 bytes become 32. Only
    // the first 16 can be compared with the known answer.
    ASSERT_EQ(32, cbCipher);
    EXPECT_EQ(Hex(v.cipher), Hex(pbyCipher, 16));

    Bytes iv = Pattern(16, 5);
    // The lengths lie on both sides of a block boundary: 15 gives 16 bytes, while 16 and 17 both
    // give 32.
    for (int n : {1, 15, 16, 17, 100, 4096}) {
        SCOPED_TRACE(n);
        Bytes data = Pattern(static_cast<size_t>(n));
        ASSERT_EQ(VELM_OK,
                  SM4_Encrypt_CBC(iv.data(), v.key.data(), data.data(), n, &pbyCipher, &cbCipher));
        // pbyCipher is overwritten in each round. Nothing is lost by that, since each buffer gets
        // its own owner straight after the call.
        Owned<BYTE> c(pbyCipher);
        EXPECT_EQ((n / 16 + 1) * 16, cbCipher);
        BYTE* pbyPlain = nullptr;
        int cbPlain = 0;
        ASSERT_EQ(VELM_OK, SM4_Decrypt_CBC(iv.data(), 16, v.key.data(), 16, pbyCipher, cbCipher,
                                           &pbyPlain, &cbPlain));
        Owned<BYTE> p(pbyPlain);
        EXPECT_EQ(Hex(data), Hex(pbyPlain, static_cast<size_t>(cbPlain)));
    }
}

TEST(SM4CBC, RefusesBadArguments)
{
    Bytes key = Pattern(16), iv = Pattern(16), data = Pattern(32);
    BYTE* pbyOut = nullptr;
    int cbOut = 0;
    EXPECT_EQ(87, SM4_Encrypt_CBC(iv.data(), key.data(), data.data(), 0, &pbyOut, &cbOut));
    EXPECT_EQ(87, SM4_Encrypt_CBC(iv.data(), key.data(), nullptr, 5, &pbyOut, &cbOut));
    // Decryption takes the IV and key lengths as arguments and must insist on 16 for both;
    // encryption has no such arguments to check.
    EXPECT_EQ(87, SM4_Decrypt_CBC(iv.data(), 8, key.data(), 16, data.data(), 32, &pbyOut, &cbOut));
    EXPECT_EQ(87, SM4_Decrypt_CBC(iv.data(), 16, key.data(), 15, data.data(), 32, &pbyOut, &cbOut));
    EXPECT_EQ(nullptr, pbyOut);

    // 32 bytes encrypt to 48, so the cbOut - 1 used below is 47, which is not a whole number of
    // blocks.
    ASSERT_EQ(VELM_OK, SM4_Encrypt_CBC(iv.data(), key.data(), data.data(), 32, &pbyOut, &cbOut));
    Owned<BYTE> cipher(pbyOut);
    Bytes wrong = Pattern(16, 77);
    BYTE* pbyPlain = nullptr;
    int cbPlain = 0;
    // Damaged padding shows at the final step; so does an empty or partial ciphertext.
    EXPECT_EQ(-1,
              SM4_Decrypt_CBC(iv.data(), 16, wrong.data(), 16, pbyOut, cbOut, &pbyPlain, &cbPlain));
    EXPECT_EQ(
        -1, SM4_Decrypt_CBC(iv.data(), 16, key.data(), 16, pbyOut, cbOut - 1, &pbyPlain, &cbPlain));
    // A ciphertext of length 0 fails with -1, unlike a plaintext of length 0, which encryption
    // refuses with 87.
    EXPECT_EQ(-1, SM4_Decrypt_CBC(iv.data(), 16, key.data(), 16, pbyOut, 0, &pbyPlain, &cbPlain));
    // None of the three failures may leave a buffer behind, even though the wrong key got as far
    // as decrypting.
    EXPECT_EQ(nullptr, pbyPlain);
}

} // namespace
