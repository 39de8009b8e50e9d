// The software RSA against the stock openssl command: the bare primitive both ways on keys
// openssl made, the keys it generates checked by openssl, and the private-key DER reader on
// openssl's PKCS#1 output and on damaged copies of it.
#include "skf/soft/SoftRSA.h"

#include "platform/core/WinError.h"
#include "sdk/codec/sm/SMHandles.h"
#include "tests/skf/soft/SoftTestBytes.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/TempDir.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Compares the software RSA with the openssl command in both directions. The parameterised fixture
// takes a key of the given size from openssl, decodes its DER with DerDecodeRSAKey, moves the
// values to the ends of their fields with RightAlignRSAKey and copies the public half out, so a
// decoder failure stops those tests in SetUp. Generated keys go the other way, from
// RSA_GenerateKey through an EVP_PKEY to a PEM file. Small hand-encoded keys, intact and damaged,
// then drive the decoder without openssl, and the hex formatter is tried at the limit of its
// buffer.
std::string ToString(const BYTE* pb, size_t cb)
{
    return std::string(reinterpret_cast<const char*>(pb), cb);
}

// A key openssl made, as PEM and as PKCS#1 DER, one per size for the whole test program.
struct OpenSslKey {
    // The path of the PEM file, not its text; openssl reads it again through -inkey.
    std::string pem;
    // The contents of the DER file, read once when the key is made.
    Bytes der;
};

// The test parameter is the modulus size in bits.
class SoftRSA : public ::testing::TestWithParam<ULONG> {
protected:
    // Makes a key on the first request for a size and serves later requests from the map, since
    // key generation is slow. The EXPECT failures in here do not leave the function, so a failed
    // openssl run is still stored; SetUp catches it by the empty DER.
    static const OpenSslKey& Key(ULONG bits)
    {
        static std::map<ULONG, OpenSslKey> keys;
        // Static, because the stored PEM paths are used by later tests and must outlive the
        // per-test m_dir.
        static TempDir dir;
        auto it = keys.find(bits);
        if (it != keys.end()) return it->second;
        std::string pem = dir.Path() + "/key" + std::to_string(bits) + ".pem";
        std::string der = dir.Path() + "/key" + std::to_string(bits) + ".der";
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a reference cannot do.
        EXPECT_TRUE(RunQuietly({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                "rsa_keygen_bits:" + std::to_string(bits), "-out", pem}));
        // With -traditional openssl writes the bare PKCS#1 structure and not a PKCS#8 wrapper
        // around it, and the PKCS#1 form is what DerDecodeRSAKey reads.
        EXPECT_TRUE(RunQuietly(
            {"openssl", "rsa", "-in", pem, "-traditional", "-outform", "DER", "-out", der}));
        // Inserting into a std::map leaves its other elements where they are, so references handed
        // out for one size stay valid when another size is added.
        return keys[bits] = OpenSslKey{pem, ToBytes(ReadFile(der))};
    }

    // A fatal failure here keeps the test body from running, so the tests can rely on both key
    // records being filled.
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        const OpenSslKey& key = Key(GetParam());
        ASSERT_FALSE(key.der.empty());
        m_pem = key.pem;
        SoftRsaParsedKey parsed{};
        ASSERT_EQ(DerDecodeRSAKey(key.der.data(), static_cast<ULONG>(key.der.size()), &parsed), 0);
        // The decoder leaves values at the start of their fields; the RSA operations take them at
        // the end, with zeros in front.
        ASSERT_EQ(RightAlignRSAKey(&parsed, &m_private), 0);
        m_public.bits = m_private.bits;
        // Both records hold the modulus right-aligned, so the whole field is copied whatever the
        // key size.
        std::memcpy(m_public.modulus, m_private.modulus, sizeof(m_public.modulus));
        std::memcpy(m_public.exponent, m_private.publicExponent, sizeof(m_public.exponent));
    }

    // 1024 bits give 128 bytes and 2048 give 256.
    ULONG ModulusBytes() const { return GetParam() / 8; }

    // Random bytes of the modulus length below the modulus.
    Bytes Input() const
    {
        Bytes in(ModulusBytes());
        EXPECT_EQ(RAND_bytes(in.data(), static_cast<int>(in.size())), 1);
        // The modulus has its top bit set, so its first byte is at least 0x80; a first byte of
        // 0x01 puts the input below it whatever the random rest is.
        in[0] = 0x01;
        return in;
    }

    // What openssl's bare RSA gives for the input: encrypt with the public key or decrypt with
    // the private one.
    Bytes OpenSsl(const char* op, const Bytes& in)
    {
        std::string inFile = m_dir.Path() + "/in", outFile = m_dir.Path() + "/out";
        WriteFile(inFile, ToString(in.data(), in.size()));
        // Without padding RSA is deterministic, so the results can be compared byte for byte. The
        // input must then be exactly as long as the modulus. The private key file serves for
        // -encrypt too, as it also holds the public values.
        EXPECT_TRUE(RunQuietly({"openssl", "pkeyutl", op, "-inkey", m_pem, "-pkeyopt",
                                "rsa_padding_mode:none", "-in", inFile, "-out", outFile}));
        return ToBytes(ReadFile(outFile));
    }

    // Holds the in and out files of one test; the key files are in the directory that Key keeps.
    TempDir m_dir;
    std::string m_pem;
    SoftRsaPublicKey m_public{};
    SoftRsaPrivateKey m_private{};
};

TEST_P(SoftRSA, PublicOperationAgreesWithOpenSsl)
{
    Bytes in = Input();
    std::array<BYTE, SOFT_RSA_MAX_MODULUS_BYTES> out{};
    ULONG cbOut = 0;
    ASSERT_EQ(soft_RSA_PublicEncrypt(out.data(), &cbOut, in.data(), ModulusBytes(), &m_public), 0);
    ASSERT_EQ(cbOut, ModulusBytes());
    // The buffer has room for the largest modulus, so just the cbOut bytes written are compared.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + cbOut), OpenSsl("-encrypt", in));
}

TEST_P(SoftRSA, PrivateOperationAgreesWithOpenSsl)
{
    Bytes in = Input();
    std::array<BYTE, SOFT_RSA_MAX_MODULUS_BYTES> out{};
    ULONG cbOut = 0;
    // The random input stands for a ciphertext: any number below the modulus can be raised to d.
    ASSERT_EQ(soft_RSA_PrivateDecrypt(out.data(), &cbOut, in.data(), ModulusBytes(), &m_private),
              0);
    ASSERT_EQ(cbOut, ModulusBytes());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + cbOut), OpenSsl("-decrypt", in));
}

TEST_P(SoftRSA, InputAtTheModulusIsRefusedAndZeroGivesZeros)
{
    std::array<BYTE, SOFT_RSA_MAX_MODULUS_BYTES> out{};
    ULONG cbOut = 0;
    // The modulus is right-aligned, so its significant bytes are the last 128 or 256 of the field.
    // The modulus itself is the smallest input that is out of range.
    const BYTE* n = m_public.modulus + sizeof(m_public.modulus) - ModulusBytes();
    EXPECT_EQ(soft_RSA_PublicEncrypt(out.data(), &cbOut, n, ModulusBytes(), &m_public),
              SOFT_RSA_E_DATA);
    EXPECT_EQ(soft_RSA_PrivateDecrypt(out.data(), &cbOut, n, ModulusBytes(), &m_private),
              SOFT_RSA_E_DATA);

    Bytes zero(ModulusBytes());
    for (bool bPrivate : {false, true}) {
        SCOPED_TRACE(bPrivate ? "private" : "public");
        // Filled with a nonzero byte so that the zeros expected below must have been written by
        // the call.
        out.fill(0xEE);
        int rc = bPrivate ? soft_RSA_PrivateDecrypt(out.data(), &cbOut, zero.data(), ModulusBytes(),
                                                    &m_private)
                          : soft_RSA_PublicEncrypt(out.data(), &cbOut, zero.data(), ModulusBytes(),
                                                   &m_public);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(cbOut, ModulusBytes());
        // Zero to any positive power is zero, and the result must still come back at full modulus
        // length, not shortened to nothing.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + cbOut), zero);
    }
}

TEST_P(SoftRSA, DerValuesKeepTheirLengths)
{
    SoftRsaParsedKey parsed{};
    const Bytes& der = Key(GetParam()).der;
    // Decoded again because SetUp keeps just the right-aligned record, which has no lengths to
    // look at.
    ASSERT_EQ(DerDecodeRSAKey(der.data(), static_cast<ULONG>(der.size()), &parsed), 0);
    EXPECT_EQ(parsed.bits, GetParam());
    // The modulus's top bit is set, so DER put a zero before it that the field does not keep.
    EXPECT_EQ(parsed.valueLength[RSA_VALUE_MODULUS], ModulusBytes());
    EXPECT_GE(parsed.modulus[0], 0x80);
    // e = 65537 in its three bytes, left-aligned.
    ASSERT_EQ(parsed.valueLength[RSA_VALUE_PUBLIC_EXPONENT], 3u);
    // The fourth byte is compared as well, to show that the field stays zero after the three-byte
    // value.
    EXPECT_EQ(Bytes(parsed.publicExponent, parsed.publicExponent + 4),
              (Bytes{0x01, 0x00, 0x01, 0x00}));
}

// Runs each TEST_P of the fixture once per size.
INSTANTIATE_TEST_SUITE_P(Sizes, SoftRSA, ::testing::Values(1024u, 2048u));

TEST(SoftRSAGenerate, KeysPassOpenSslsCheck)
{
    TempDir dir;
    for (ULONG bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        auto pub = std::make_unique<SoftRsaPublicKey>();
        auto priv = std::make_unique<SoftRsaPrivateKey>();
        ASSERT_EQ(RSA_GenerateKey(bits, pub.get(), priv.get()), 0);
        EXPECT_EQ(pub->bits, bits);
        EXPECT_EQ(std::memcmp(pub->modulus, priv->modulus, sizeof(pub->modulus)), 0);
        // The fields are big-endian and right-aligned, so a whole field converts to the right
        // number; the zeros in front add nothing.
        BNPtr n(BN_bin2bn(priv->modulus, sizeof(priv->modulus), nullptr));
        BNPtr e(BN_bin2bn(priv->publicExponent, sizeof(priv->publicExponent), nullptr));
        BNPtr p(BN_bin2bn(priv->prime[0], SOFT_RSA_MAX_PRIME_BYTES, nullptr));
        BNPtr q(BN_bin2bn(priv->prime[1], SOFT_RSA_MAX_PRIME_BYTES, nullptr));
        // The product of the primes must have its top bit set; a modulus one bit short would fail
        // here.
        EXPECT_EQ(BN_num_bits(n.get()), static_cast<int>(bits));
        EXPECT_TRUE(BN_is_word(e.get(), SOFT_RSA_PUBLIC_EXPONENT));
        // The larger prime must come first. The entries at index 0 and the coefficient, q's
        // inverse modulo p, depend on which prime is p.
        EXPECT_GT(BN_cmp(p.get(), q.get()), 0);

        // The record as a PEM key that openssl checks in full (d, CRT values included).
        ParamBldPtr bld(OSSL_PARAM_BLD_new());
        struct Value {
            const char* name;
            const BYTE* pb;
            size_t cb;
        };
        // Index 0 belongs to p and index 1 to q, in the exponents as in the primes; FACTOR1 and
        // EXPONENT1 must therefore name the same index.
        const Value values[] = {
            {OSSL_PKEY_PARAM_RSA_D, priv->privateExponent, SOFT_RSA_MAX_MODULUS_BYTES},
            {OSSL_PKEY_PARAM_RSA_FACTOR1, priv->prime[0], SOFT_RSA_MAX_PRIME_BYTES},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, priv->prime[1], SOFT_RSA_MAX_PRIME_BYTES},
            {OSSL_PKEY_PARAM_RSA_EXPONENT1, priv->primeExponent[0], SOFT_RSA_MAX_PRIME_BYTES},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, priv->primeExponent[1], SOFT_RSA_MAX_PRIME_BYTES},
            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, priv->coefficient, SOFT_RSA_MAX_PRIME_BYTES},
        };
        // The builder keeps pointers to the numbers pushed and reads them in
        // OSSL_PARAM_BLD_to_param, so they have to live until then.
        std::vector<BNPtr> held;
        ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()), 1);
        ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()), 1);
        for (const Value& v : values) {
            held.emplace_back(BN_bin2bn(v.pb, static_cast<int>(v.cb), nullptr));
            ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld.get(), v.name, held.back().get()), 1);
        }
        ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* raw = nullptr;
        ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), 1);
        // Takes over the key that EVP_PKEY_fromdata allocated, so it is freed when the loop turn
        // ends.
        EvpPkeyPtr pkey(raw);
        std::string pem = dir.Path() + "/generated.pem";
        {
            // The inner block closes the BIO, which flushes the file before openssl opens it.
            BioPtr bio(BIO_new_file(pem.c_str(), "w"));
            // No cipher is given, so the PEM is unencrypted and openssl asks for no passphrase.
            ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                               nullptr),
                      1);
        }
        EXPECT_TRUE(RunQuietly({"openssl", "rsa", "-in", pem, "-check", "-noout"}));

        // And the pair works as a pair through this code.
        std::array<BYTE, SOFT_RSA_MAX_MODULUS_BYTES> in{}, mid{}, out{};
        ULONG cb = 0;
        // The first byte stays zero, so the number is below a modulus of either size.
        in[1] = 0x5A;
        ASSERT_EQ(soft_RSA_PublicEncrypt(mid.data(), &cb, in.data(), bits / 8, pub.get()), 0);
        ASSERT_EQ(cb, bits / 8);
        // cb is passed by value as the input length and by address for the output length, so the
        // old value is read before the call can overwrite it.
        ASSERT_EQ(soft_RSA_PrivateDecrypt(out.data(), &cb, mid.data(), cb, priv.get()), 0);
        EXPECT_EQ(std::memcmp(out.data(), in.data(), bits / 8), 0);
    }
}

TEST(SoftRSAGenerate, SizesOutsideTheRangeAreRefused)
{
    SoftRsaPublicKey pub{};
    SoftRsaPrivateKey priv{};
    // 1023 and 2049 lie one bit outside the accepted ends, 1024 and 2048.
    for (ULONG bits : {0u, 512u, 1023u, 2049u, 4096u}) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(RSA_GenerateKey(bits, &pub, &priv), SOFT_RSA_E_MODULUS_LEN);
    }
}

// A small PKCS#1 key written by hand: SEQUENCE { version, n, e, d, p, q, dP, dQ, qInv }.
Bytes Tlv(BYTE tag, const Bytes& content)
{
    Bytes out{tag};
    size_t cb = content.size();
    // Picks the shortest DER length form: 2 bytes of content give 02, 200 give 81 C8 and 257 give
    // 82 01 01. Content may be at most 65535 bytes, as two length octets hold no more.
    if (cb < 0x80)
        out.push_back(static_cast<BYTE>(cb));
    else if (cb <= 0xFF)
        out.insert(out.end(), {0x81, static_cast<BYTE>(cb)});
    else
        out.insert(out.end(), {0x82, static_cast<BYTE>(cb >> 8), static_cast<BYTE>(cb)});
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Takes the content octets as they are and adds no sign byte, so a caller writes the leading zero
// itself where the top bit is set.
Bytes Integer(const Bytes& value)
{
    return Tlv(0x02, value);
}

// The items must be complete encodings already; they are joined in order under one outer length.
Bytes Sequence(const std::vector<Bytes>& items)
{
    Bytes content;
    for (const Bytes& item : items)
        content.insert(content.end(), item.begin(), item.end());
    return Tlv(0x30, content);
}

std::vector<Bytes> SmallKeyItems()
{
    // The index is the position in the SEQUENCE, which the damage cases rely on: 1 is n, 3 is d, 4
    // is p. The numbers are no working key, as 0xD3 * 0xBF is 40301 and n is 50449; the decoder
    // reads the encoding and does not check the arithmetic.
    return {Integer({0x00}),
            Integer({0x00, 0xC5, 0x11}),
            Integer({0x01, 0x00, 0x01}),
            Integer({0x00, 0x9F}),
            Integer({0x00, 0xD3}),
            Integer({0x00, 0xBF}),
            Integer({0x31}),
            Integer({0x27}),
            Integer({0x05})};
}

// Looks at the raw bytes of the whole record, so a leftover length or bit count shows up as well
// as a leftover key value.
bool IsAllZero(const SoftRsaParsedKey& key)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&key);
    for (size_t i = 0; i < sizeof(key); ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(DerDecodeRSAKey, ShortFormKeyAndLeadingZeros)
{
    Bytes der = Sequence(SmallKeyItems());
    SoftRsaParsedKey key{};
    ASSERT_EQ(DerDecodeRSAKey(der.data(), static_cast<ULONG>(der.size()), &key), 0);
    // The modulus here has 16 bits, yet the decoder reports 1024, so bits is not simply the length
    // of the value.
    EXPECT_EQ(key.bits, 1024u);
    EXPECT_EQ(key.modulus[0], 0xC5);
    EXPECT_EQ(key.modulus[1], 0x11);
    // Three content octets, 00 C5 11, lose their sign byte and count as two.
    EXPECT_EQ(key.valueLength[RSA_VALUE_MODULUS], 2u);
    EXPECT_EQ(key.valueLength[RSA_VALUE_PRIVATE_EXPONENT], 1u);
    EXPECT_EQ(key.coefficient[0], 0x05);

    SoftRsaPrivateKey aligned{};
    ASSERT_EQ(RightAlignRSAKey(&key, &aligned), 0);
    // Two bytes right-aligned begin two from the end, so C5 moves from index 0 to the last place
    // but one.
    EXPECT_EQ(aligned.modulus[SOFT_RSA_MAX_MODULUS_BYTES - 2], 0xC5);
    EXPECT_EQ(aligned.publicExponent[SOFT_RSA_MAX_MODULUS_BYTES - 3], 0x01);
    EXPECT_EQ(aligned.privateExponent[SOFT_RSA_MAX_MODULUS_BYTES - 1], 0x9F);
    // The coefficient is aligned within a prime-sized field, not a modulus-sized one.
    EXPECT_EQ(aligned.coefficient[SOFT_RSA_MAX_PRIME_BYTES - 1], 0x05);
}

TEST(DerDecodeRSAKey, DamagedKeysAreRefusedAndWiped)
{
    const Bytes good = Sequence(SmallKeyItems());
    // Swaps one item and encodes the SEQUENCE anew, so the outer length is right and the swapped
    // item is the one thing wrong.
    auto withItem = [](size_t index, Bytes item) {
        std::vector<Bytes> items = SmallKeyItems();
        items[index] = std::move(item);
        return Sequence(items);
    };
    Bytes longOuter = good;
    longOuter[1] = static_cast<BYTE>(good.size()); // two bytes more than there are
    Bytes longInteger = good;
    longInteger[5] = 0x7F; // the modulus claims far more than the SEQUENCE holds
    // Values without a sign byte, one byte wider than their fields.
    Bytes tooBig = withItem(1, Integer(Bytes(SOFT_RSA_MAX_MODULUS_BYTES + 1, 0x7F)));
    // 0x7F has its top bit clear, so there is no sign byte to drop and the value really is one
    // byte too wide.
    Bytes primeTooBig = withItem(4, Integer(Bytes(SOFT_RSA_MAX_PRIME_BYTES + 1, 0x7F)));
    std::vector<Bytes> withoutCoefficient = SmallKeyItems();
    // The outer length is computed after the removal, so the data is well formed but ends after
    // eight values.
    withoutCoefficient.pop_back();
    struct Case {
        const char* name;
        Bytes der;
    };
    const Case cases[] = {
        {"empty", {}},
        {"not a SEQUENCE", {0x31, 0x00}},
        {"outer length past the data", longOuter},
        {"INTEGER length past the SEQUENCE", longInteger},
        {"fourth element not an INTEGER", withItem(3, {0x04, 0x01, 0x9F})},
        {"empty INTEGER", withItem(2, {0x02, 0x00})},
        {"indefinite length", withItem(1, {0x02, 0x80, 0x01})},
        {"three length octets", withItem(1, {0x02, 0x83, 0x00, 0x00, 0x01, 0x01})},
        {"modulus wider than its field", tooBig},
        {"prime wider than its field", primeTooBig},
        {"coefficient missing", Sequence(withoutCoefficient)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftRsaParsedKey key{};
        EXPECT_EQ(DerDecodeRSAKey(c.der.data(), static_cast<ULONG>(c.der.size()), &key),
                  NTE_BAD_DATA);
        // Several cases fail after earlier values were read; with the coefficient missing, eight
        // have been. None of them may stay in the record.
        EXPECT_TRUE(IsAllZero(key));
    }
    // Every truncation of a good key.
    for (size_t cb = 0; cb < good.size(); ++cb) {
        SCOPED_TRACE(cb);
        SoftRsaParsedKey key{};
        EXPECT_EQ(DerDecodeRSAKey(good.data(), static_cast<ULONG>(cb), &key), NTE_BAD_DATA);
        EXPECT_TRUE(IsAllZero(key));
    }
}

TEST(FormatHexUpper, UpperCaseWithoutSeparatorsWithinItsBuffer)
{
    // Filled with x so that the terminator found by the string checks must come from the call.
    std::vector<char> text(HEX_TEXT_BUFFER_SIZE, 'x');
    const BYTE bytes[] = {0x01, 0xAB, 0xFF};
    ASSERT_EQ(FormatHexUpper(bytes, 3, text.data()), 0);
    EXPECT_STREQ(text.data(), "01ABFF");
    // A zero byte in front still gives two digits; the text is of bytes, not of a number.
    const BYTE leadingZero[] = {0x00, 0xAB};
    ASSERT_EQ(FormatHexUpper(leadingZero, 2, text.data()), 0);
    EXPECT_STREQ(text.data(), "00AB");

    // Each byte takes two characters and the terminator one more, so half the buffer size less one
    // is the largest count that fits. One byte more leaves no room for the terminator and is
    // refused below.
    Bytes largest(HEX_TEXT_BUFFER_SIZE / 2 - 1, 0x5C);
    ASSERT_EQ(FormatHexUpper(largest.data(), static_cast<ULONG>(largest.size()), text.data()), 0);
    EXPECT_EQ(std::strlen(text.data()), largest.size() * 2);
    Bytes tooMany(HEX_TEXT_BUFFER_SIZE / 2, 0x5C);
    EXPECT_EQ(FormatHexUpper(tooMany.data(), static_cast<ULONG>(tooMany.size()), text.data()), -1);
    EXPECT_EQ(FormatHexUpper(bytes, 3, nullptr), -1);
}

} // namespace
