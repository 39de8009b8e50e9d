// The software SM2 against the stock openssl command: signatures and ciphertexts made here are
// accepted there and the other way round, with Z for the default identity; and the results for
// values and ciphertexts that must be refused.
#include "skf/soft/SoftSM2.h"

#include "sdk/codec/sm/SM2PKey.h"
#include "sdk/codec/sm/SM3.h"
#include "sdk/codec/sm/SMHandles.h"
#include "tests/skf/soft/SoftTestBytes.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/TempDir.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Checks the software SM2 against the openssl command with a fresh key for each test. SetUp has
// openssl make the key and unpacks it into the fixed-width records that the SM2 calls take; Digest
// needs the public record, because Z covers the public key. Signatures and ciphertexts are raw
// here and DER on openssl's side, so each exchange converts between the two forms and passes
// through files in m_dir. The refusal tests start from a valid signature, ciphertext or key and
// damage one part, so that the error code can be tied to that part.
constexpr char DEFAULT_ID[] = "1234567812345678";
// The order of the recommended curve.
constexpr BYTE ORDER[SOFT_SM2_BYTES] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};

std::string ToString(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// True for an empty vector too, so it proves something just when the buffer has a length, as the
// callers' buffers do.
bool IsAllZero(const Bytes& b)
{
    for (BYTE c : b)
        if (c != 0) return false;
    return true;
}

// gtest builds a new fixture for every test, so no key or file carries over from one to the next.
class SoftSM2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        m_keyPem = m_dir.Path() + "/key.pem";
        m_pubPem = m_dir.Path() + "/pub.pem";
        ASSERT_TRUE(RunQuietly({"openssl", "genpkey", "-algorithm", "SM2", "-out", m_keyPem}));
        // The public half goes into its own file, for the -pubin runs that verify and encrypt.
        ASSERT_TRUE(RunQuietly({"openssl", "pkey", "-in", m_keyPem, "-pubout", "-out", m_pubPem}));
        BioPtr bio(BIO_new_file(m_keyPem.c_str(), "r"));
        EvpPkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(pkey);
        BIGNUM* d = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
        // EVP_PKEY_get_bn_param allocated the number because d was null, so it has to be freed
        // here.
        BNPtr owned(d);
        // Padding to the full width keeps a key with leading zero bytes in place; an unpadded
        // conversion would shift it.
        ASSERT_EQ(BN_bn2binpad(d, m_private.d, SOFT_SM2_BYTES), static_cast<int>(SOFT_SM2_BYTES));
        // An uncompressed point is the byte 04 followed by X and Y, 65 bytes in all.
        BYTE point[1 + 2 * SOFT_SM2_BYTES];
        size_t cbPoint = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                                  sizeof(point), &cbPoint),
                  1);
        // A compressed point would be 33 bytes and have no Y to copy.
        ASSERT_EQ(cbPoint, sizeof(point));
        std::memcpy(m_public.X, point + 1, SOFT_SM2_BYTES);
        std::memcpy(m_public.Y, point + 1 + SOFT_SM2_BYTES, SOFT_SM2_BYTES);
        // Set last, but still before Digest or a test can use the records.
        m_public.bits = m_private.bits = 256;
    }

    // e = SM3(Z || message) with Z of the default identity, computed here.
    Bytes Digest(const std::string& message)
    {
        BYTE z[SM3_DIGEST_LENGTH];
        // The length leaves out the terminating null, so the identity is 16 bytes. A 17th would
        // change Z, and no signature would agree with openssl.
        EXPECT_EQ(soft_SM2_GetZ(&m_public, reinterpret_cast<const BYTE*>(DEFAULT_ID),
                                sizeof(DEFAULT_ID) - 1, z),
                  0);
        SM3_CTX ctx;
        SM3_Init(&ctx);
        // Z goes in before the message; the signature calls take the finished e and never see the
        // message itself.
        SM3_Update(&ctx, z, sizeof(z));
        SM3_Update(&ctx, message.data(), message.size());
        Bytes e(SM3_DIGEST_LENGTH);
        SM3_Final(e.data(), &ctx);
        return e;
    }

    std::string File(const char* name) const { return m_dir.Path() + "/" + name; }

    TempDir m_dir;
    std::string m_keyPem, m_pubPem;
    SoftSm2PublicKey m_public{};
    SoftSm2PrivateKey m_private{};
    const std::string m_message = "message digest";
};

TEST_F(SoftSM2, SignaturesMadeHereVerifyInOpenSsl)
{
    Bytes e = Digest(m_message);
    std::array<BYTE, SOFT_SM2_SIGNATURE_BYTES> sig{};
    ULONG cbSig = 0;
    // The call gets e and not the message, so it depends on Digest having used the right key and
    // identity.
    ASSERT_EQ(SM2_Sign(&m_private, e.data(), sig.data(), &cbSig), 0);
    ASSERT_EQ(cbSig, SOFT_SM2_SIGNATURE_BYTES);
    EXPECT_EQ(SM2_Verify(&m_public, e.data(), sig.data()), 0);

    ECDSASigPtr der(ECDSA_SIG_new());
    // set0 hands both numbers to the signature object, which frees them; they must not be freed
    // separately.
    ECDSA_SIG_set0(der.get(), BN_bin2bn(sig.data(), SOFT_SM2_BYTES, nullptr),
                   BN_bin2bn(sig.data() + SOFT_SM2_BYTES, SOFT_SM2_BYTES, nullptr));
    unsigned char* pb = nullptr;
    // A null pb makes the encoder allocate the buffer, which owned releases below. The DER length
    // varies with the leading bits of r and s, so cb is used and no fixed size.
    int cb = i2d_ECDSA_SIG(der.get(), &pb);
    ASSERT_GT(cb, 0);
    OpenSSLBytes owned(pb);
    WriteFile(File("sig.der"), std::string(reinterpret_cast<char*>(pb), cb));
    WriteFile(File("msg"), m_message);
    // With -rawin openssl hashes the message itself and puts Z for the distid in front, so the run
    // checks Digest as well as SM2_Sign.
    std::vector<std::string> verify = {"openssl",
                                       "pkeyutl",
                                       "-verify",
                                       "-pubin",
                                       "-inkey",
                                       m_pubPem,
                                       "-rawin",
                                       "-digest",
                                       "sm3",
                                       "-pkeyopt",
                                       std::string("distid:") + DEFAULT_ID,
                                       "-in",
                                       File("msg"),
                                       "-sigfile",
                                       File("sig.der")};
    EXPECT_TRUE(RunQuietly(verify));
    // The same signature over another message is refused there too.
    WriteFile(File("msg"), m_message + ".");
    // The command is unchanged and reads the rewritten file, so the message is all that differs
    // from the accepted run.
    EXPECT_FALSE(RunQuietly(verify));
}

TEST_F(SoftSM2, SignaturesFromOpenSslVerifyHere)
{
    WriteFile(File("msg"), m_message);
    ASSERT_TRUE(RunQuietly({"openssl", "pkeyutl", "-sign", "-inkey", m_keyPem, "-rawin", "-digest",
                            "sm3", "-pkeyopt", std::string("distid:") + DEFAULT_ID, "-in",
                            File("msg"), "-out", File("sig.der")}));
    std::string der = ReadFile(File("sig.der"));
    // d2i moves the pointer it is given past what it has read, so it gets a separate variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(sig);
    std::array<BYTE, SOFT_SM2_SIGNATURE_BYTES> rs{};
    // The get0 calls lend their numbers, which stay with sig. Padding gives r and s 32 bytes each,
    // even when one is shorter in DER.
    ASSERT_EQ(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), SOFT_SM2_BYTES), 32);
    ASSERT_EQ(BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + SOFT_SM2_BYTES, 32), 32);

    Bytes e = Digest(m_message);
    EXPECT_EQ(SM2_Verify(&m_public, e.data(), rs.data()), 0);
    e[7] ^= 0x01;
    // r and s are still in range, so the failure must come from the equation and not from the
    // range check.
    EXPECT_EQ(SM2_Verify(&m_public, e.data(), rs.data()), SOFT_SM2_E_VERIFY);
}

TEST_F(SoftSM2, OutOfRangeSignatureValuesAreRefused)
{
    Bytes e = Digest(m_message);
    std::array<BYTE, SOFT_SM2_SIGNATURE_BYTES> good{};
    ULONG cbSig = 0;
    // A valid signature is the base, so the half that is not replaced can cause no refusal.
    ASSERT_EQ(SM2_Sign(&m_private, e.data(), good.data(), &cbSig), 0);
    struct Case {
        const char* name;
        size_t offset; // 0 for r, 32 for s
        bool bOrder;   // the order, else zero
    };
    // r and s must lie from 1 to n - 1; zero and n are the nearest values outside on either side.
    const Case cases[] = {{"r = 0", 0, false},
                          {"r = n", 0, true},
                          {"s = 0", SOFT_SM2_BYTES, false},
                          {"s = n", SOFT_SM2_BYTES, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<BYTE, SOFT_SM2_SIGNATURE_BYTES> sig = good;
        if (c.bOrder)
            std::memcpy(sig.data() + c.offset, ORDER, SOFT_SM2_BYTES);
        else
            std::memset(sig.data() + c.offset, 0, SOFT_SM2_BYTES);
        // The range code and not the verify code: the values are turned down for themselves,
        // before the equation counts.
        EXPECT_EQ(SM2_Verify(&m_public, e.data(), sig.data()), SOFT_SM2_E_RANGE);
    }
}

TEST_F(SoftSM2, CiphertextsMadeHereDecryptInOpenSsl)
{
    // The key stream comes in 32-byte SM3 blocks: 1 byte uses part of one, 32 exactly one, and 100
    // needs a fourth, as three give 96.
    for (size_t cb : {1u, 32u, 100u}) {
        SCOPED_TRACE(cb);
        Bytes plain(cb);
        // Gives 1, 8, 15 and so on, so misplaced bytes show up in the comparison.
        for (size_t i = 0; i < cb; ++i)
            plain[i] = static_cast<BYTE>(i * 7 + 1);
        Bytes cipher(cb + SOFT_SM2_CIPHER_OVERHEAD);
        ULONG cbCipher = 0;
        ASSERT_EQ(
            SM2_Enc(&m_public, plain.data(), static_cast<ULONG>(cb), cipher.data(), &cbCipher), 0);
        ASSERT_EQ(cbCipher, cb + SOFT_SM2_CIPHER_OVERHEAD);
        // C1 is an uncompressed point, which starts with 04.
        EXPECT_EQ(cipher[0], 0x04);

        Bytes back(cb);
        ULONG cbBack = 0;
        // Decrypted here first, so a failure in the openssl run below points at the conversion or
        // at a difference between the two sides.
        ASSERT_EQ(SM2_Dec(&m_private, cipher.data(), cbCipher, back.data(), &cbBack), 0);
        EXPECT_EQ(back, plain);

        // DER drops the 04 byte but adds headers and sign bytes. For 100 bytes of plaintext the
        // raw form is 197 bytes and the DER at most 209, so 32 spare bytes are enough.
        Bytes der(cbCipher + 32);
        // Carries the capacity in and the length written out, which is why the buffer is cut to it
        // afterwards.
        size_t cbDer = der.size();
        ASSERT_EQ(SM2CipherRawToDER(cipher.data(), cbCipher, der.data(), &cbDer), 1);
        der.resize(cbDer);
        WriteFile(File("ct.der"), ToString(der));
        ASSERT_TRUE(RunQuietly({"openssl", "pkeyutl", "-decrypt", "-inkey", m_keyPem, "-in",
                                File("ct.der"), "-out", File("pt")}));
        EXPECT_EQ(ToBytes(ReadFile(File("pt"))), plain);
    }
}

TEST_F(SoftSM2, CiphertextsFromOpenSslDecryptHere)
{
    WriteFile(File("msg"), m_message);
    ASSERT_TRUE(RunQuietly({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", m_pubPem, "-in",
                            File("msg"), "-out", File("ct.der")}));
    std::string der = ReadFile(File("ct.der"));
    Bytes raw(m_message.size() + SOFT_SM2_CIPHER_OVERHEAD);
    size_t cbRaw = raw.size();
    // The DER holds the coordinates, the hash and C2 as separate elements; the raw form that
    // SM2_Dec takes has C2 before the hash.
    ASSERT_EQ(SM2CipherDERToRaw(reinterpret_cast<const BYTE*>(der.data()), der.size(), raw.data(),
                                &cbRaw),
              1);
    // The coordinates are padded to full width in the raw form, so its length depends on the
    // message length alone.
    ASSERT_EQ(cbRaw, raw.size());
    Bytes plain(m_message.size());
    ULONG cbPlain = 0;
    ASSERT_EQ(SM2_Dec(&m_private, raw.data(), static_cast<ULONG>(cbRaw), plain.data(), &cbPlain),
              0);
    EXPECT_EQ(cbPlain, m_message.size());
    EXPECT_EQ(ToString(plain), m_message);
}

TEST_F(SoftSM2, DamagedCiphertextsLeaveNoPlaintext)
{
    Bytes plain = ToBytes(m_message);
    Bytes cipher(plain.size() + SOFT_SM2_CIPHER_OVERHEAD);
    ULONG cbCipher = 0;
    ASSERT_EQ(SM2_Enc(&m_public, plain.data(), static_cast<ULONG>(plain.size()), cipher.data(),
                      &cbCipher),
              0);
    struct Case {
        const char* name;
        size_t offset;
        int expected;
    };
    // C2 begins after the 04 byte and two 32-byte coordinates, at offset 65.
    const size_t c2 = 1 + 2 * SOFT_SM2_BYTES;
    // C3 is at the very end, so the last byte belongs to it. Offset 38 is inside Y; X alone fixes
    // Y up to its sign, so a changed Y leaves the curve.
    const Case cases[] = {
        {"C2 changed", c2, SOFT_SM2_E_DECRYPT},
        {"C3 changed", cipher.size() - 1, SOFT_SM2_E_DECRYPT},
        {"C1 off the curve", 1 + SOFT_SM2_BYTES + 5, SOFT_SM2_E_DECRYPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = cipher;
        damaged[c.offset] ^= 0x01;
        // Filled with a nonzero byte so that the zeros must come from the call. C3 is a hash over
        // the plaintext and can be checked just after decrypting, so a refused plaintext may
        // already have been worked out.
        Bytes out(plain.size(), 0xEE);
        ULONG cbOut = 0;
        EXPECT_EQ(SM2_Dec(&m_private, damaged.data(), cbCipher, out.data(), &cbOut), c.expected);
        EXPECT_TRUE(IsAllZero(out));
    }
    // C1 at infinity.
    Bytes infinite = cipher;
    // Clears X alone; the 04 byte and Y stay. The result is the range code, unlike the off-curve
    // point above, which gives the decrypt code.
    std::memset(infinite.data() + 1, 0, SOFT_SM2_BYTES);
    Bytes out(plain.size());
    ULONG cbOut = 0;
    EXPECT_EQ(SM2_Dec(&m_private, infinite.data(), cbCipher, out.data(), &cbOut), SOFT_SM2_E_RANGE);
    // No plaintext at all.
    EXPECT_EQ(SM2_Dec(&m_private, cipher.data(), SOFT_SM2_CIPHER_OVERHEAD, out.data(), &cbOut),
              SOFT_SM2_E_RANGE);
}

TEST_F(SoftSM2, EmptyPlaintextAndKeyAtInfinityAreRefused)
{
    // Room for a one-byte plaintext, the longest passed in this test.
    BYTE cipher[SOFT_SM2_CIPHER_OVERHEAD + 1] = {};
    BYTE plain[1] = {0x42};
    ULONG cbCipher = 0;
    EXPECT_EQ(SM2_Enc(&m_public, plain, 0, cipher, &cbCipher), SOFT_SM2_E_RANGE);
    // The length is set even though the call is refused, so a caller must go by the return code
    // and not by cbCipher.
    EXPECT_EQ(cbCipher, SOFT_SM2_CIPHER_OVERHEAD);
    // A record of zeros, with X and Y both zero, is how the point at infinity looks here.
    SoftSm2PublicKey infinity{};
    EXPECT_EQ(SM2_Enc(&infinity, plain, 1, cipher, &cbCipher), SOFT_SM2_E_RANGE);
    SoftSm2PublicKey offCurve = m_public;
    // Flips the lowest bit of Y in a good key; the one-byte plaintext is valid, so the refusal is
    // due to the key.
    offCurve.Y[31] ^= 0x01;
    EXPECT_EQ(SM2_Enc(&offCurve, plain, 1, cipher, &cbCipher), SOFT_SM2_E_RANGE);
}

} // namespace
