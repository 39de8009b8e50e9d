// 3DES session keys, their SIMPLEBLOB import (also under an exponent-of-one key) and the device
// stand-ins' import of an encrypted key; every ciphertext and blob is made with OpenSSL.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/CryptProviders.h"
#include "tests/platform/crypt/CryptTestSupport.h"
#include "tests/support/TestCa.h"

#include <algorithm>

namespace {

using testca::Bytes;

// Fixture that keeps contexts and key handles for cleanup and converts between CryptoAPI blobs and
// OpenSSL keys. In the blobs numbers stand lowest byte first, in OpenSSL highest first, so nearly
// every helper here reverses something.
class SessionKeys : public StateRootTest {
protected:
    // Keys go before the contexts they were created in, and both before the base class cleans up.
    void TearDown() override
    {
        for (HCRYPTKEY k : m_keys)
            CryptDestroyKey(k);
        for (HCRYPTPROV h : m_open)
            CryptReleaseContext(h, 0);
        StateRootTest::TearDown();
    }
    HCRYPTPROV Open(const std::u16string& provider, const char16_t* container, DWORD flags,
                    DWORD type = PROV_RSA_FULL)
    {
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextW(&h, container, provider.c_str(), type, flags))
            << std::hex << GetLastError();
        if (h != 0) m_open.push_back(h);
        return h;
    }
    // Returns its argument so that it can wrap a handle inside an expression. A key passed here is
    // destroyed at teardown, so a test must not destroy it as well; 0 is not recorded.
    HCRYPTKEY Keep(HCRYPTKEY k)
    {
        if (k != 0) m_keys.push_back(k);
        return k;
    }
    // Exports the public half in two calls, size and then content. For RSA the result feeds
    // RsaFromBlob, for SM2 Sm2FromBlob.
    Bytes PublicBlob(HCRYPTKEY key)
    {
        DWORD cb = 0;
        EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &cb));
        Bytes blob(cb);
        EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &cb));
        return blob;
    }
    // The key of an RSA PUBLICKEYBLOB as OpenSSL's.
    static testca::PKey RsaFromBlob(const Bytes& blob)
    {
        // After the 8-byte header and 4 bytes of magic come the key length at 12, the exponent at
        // 16 and the modulus from 20, all lowest byte first. Two bytes of the length are enough
        // here: 00 04 is 1024, which makes a modulus of 128 bytes.
        const DWORD bits = blob[12] | (blob[13] << 8);
        const DWORD e = blob[16] | (blob[17] << 8) | (blob[18] << 16) | (blob[19] << 24);
        BIGNUM* n = BN_lebin2bn(blob.data() + 20, static_cast<int>(bits / 8), nullptr);
        BIGNUM* be = BN_new();
        BN_set_word(be, e);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        // The builder refers to the numbers until OSSL_PARAM_BLD_to_param has run, so n and be are
        // freed only after that.
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_fromdata_init(ctx);
        // On failure key stays null and the caller gets an empty PKey, which a test can catch with
        // ASSERT_TRUE.
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(n);
        BN_free(be);
        return testca::PKey(key, EVP_PKEY_free);
    }
    // Rebuilds the uncompressed point from the blob. rend() - 44 stands on byte 43 and the range
    // ends with byte 12, so x is read backwards, highest byte first; bytes 107 down to 76 give y
    // in the same way.
    static testca::PKey Sm2FromBlob(const Bytes& blob)
    {
        Bytes point = {0x04};
        point.insert(point.end(), blob.rend() - 44, blob.rend() - 12);
        point.insert(point.end(), blob.rend() - 108, blob.rend() - 76);
        return testca::Sm2FromPoint(point);
    }
    // A SIMPLEBLOB for the key, wrapped by OpenSSL with PKCS#1 v1.5 to the exchange key.
    static Bytes SimpleBlob(EVP_PKEY* exchange, const Bytes& key, ALG_ID algExchange)
    {
        Bytes wrapped = testca::Encrypt(exchange, key, true);
        // OpenSSL's result has the highest byte first, the blob wants the lowest first.
        std::reverse(wrapped.begin(), wrapped.end());
        // Type, version and two reserved bytes, then the algorithm of the wrapped key, lowest byte
        // first: 03 66 00 00 is 0x6603, CALG_3DES.
        Bytes blob = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0, 0x03, 0x66, 0, 0};
        // The algorithm of the wrapping key in the same order; CALG_RSA_KEYX, 0xA400, becomes 00
        // A4 00 00.
        for (int i = 0; i < 4; ++i)
            blob.push_back(static_cast<BYTE>(algExchange >> (8 * i)));
        blob.insert(blob.end(), wrapped.begin(), wrapped.end());
        return blob;
    }
    std::vector<HCRYPTPROV> m_open;
    std::vector<HCRYPTKEY> m_keys;
};

// The three 8-byte parts differ, so swapping them would change the result. The parity bits are not
// adjusted (3, for one, has an even number of ones), so an import has to accept such bytes.
const Bytes kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
// 27 bytes are not a multiple of the 8-byte block, so the last block really needs padding: 5
// bytes, up to 32.
const std::string kMessage = "twenty-seven bytes of text.";

// Encrypts with OpenSSL's default padding and an IV of zeros, which is also what a CryptoAPI
// session key starts with; ECB does not use it. Padding adds at most one block, hence the 8 spare
// bytes: 27 bytes become 32, and 16 become 24.
Bytes OpensslCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& plain)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 8);
    int n1 = 0, n2 = 0;
    const unsigned char iv[8] = {};
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

TEST_F(SessionKeys, TripleDesIsListedByTheMicrosoftProvidersOnly)
{
    // Steps through the algorithm list, CRYPT_FIRST for the first record and 0 for the following
    // ones. The end of the list is a failed call and means that 3DES was not found. A record with
    // the right algorithm but another name or length counts as not listed.
    auto lists3Des = [](HCRYPTPROV h) {
        PROV_ENUMALGS_EX record{};
        for (DWORD flags = CRYPT_FIRST;; flags = 0) {
            // The call writes back the size used, so it is set afresh for each record.
            DWORD cb = sizeof record;
            if (!CryptGetProvParam(h, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&record), &cb, flags))
                return false;
            // 192 bits are the full 24 bytes of the key, with the parity bits counted.
            if (record.aiAlgid == CALG_3DES)
                return record.dwDefaultLen == 192 && std::string(record.szName) == "3DES";
        }
    };
    // The first element is spelled out as a pair because it alone fixes the element type; the bare
    // braces after it cannot be deduced.
    for (auto [name, type] : {std::pair{std::u16string(MS_DEF_PROV_W), PROV_RSA_FULL},
                              {MS_ENHANCED_PROV_W, PROV_RSA_FULL},
                              {MS_STRONG_PROV_W, PROV_RSA_FULL},
                              {MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES}}) {
        SCOPED_TRACE(testing::PrintToString(std::string(name.begin(), name.end())));
        EXPECT_TRUE(lists3Des(Open(name, nullptr, CRYPT_VERIFYCONTEXT, type)));
    }
    EXPECT_FALSE(lists3Des(Open(GetVendorRsaProviderName(), nullptr, CRYPT_VERIFYCONTEXT)));
    EXPECT_FALSE(lists3Des(Open(GetSm2ProviderName(), nullptr, CRYPT_VERIFYCONTEXT)));
}

// Generates a 3DES key, reads its defaults, and encrypts and decrypts with the same handle.
TEST_F(SessionKeys, GeneratedKeyParametersAndRoundTrip)
{
    // A verify context is enough, because a session key belongs to the handle and is not stored in
    // a container.
    HCRYPTPROV h = Open(MS_ENHANCED_PROV_W, nullptr, CRYPT_VERIFYCONTEXT);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(h, CALG_3DES, 0, &key)) << std::hex << GetLastError();
    Keep(key);
    DWORD value = 0, cb = sizeof value;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&value), &cb, 0));
    EXPECT_EQ(CALG_3DES, value);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&value), &cb, 0));
    EXPECT_EQ(192u, value);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&value), &cb, 0));
    EXPECT_EQ(CRYPT_MODE_CBC, value);
    // Never exported: a session key stays inside.
    DWORD cbBlob = 0;
    EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &cbBlob));

    Bytes buffer(kMessage.begin(), kMessage.end());
    // Encryption works in place and the text grows, so the buffer is made larger than the 27
    // bytes; the last argument of CryptEncrypt names that size.
    buffer.resize(64);
    cb = static_cast<DWORD>(kMessage.size());
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, buffer.data(), &cb, 64));
    EXPECT_EQ(32u, cb);
    // cb still holds the 32 from the encryption. The call with Final set ended that message, so
    // decryption starts again from the initial IV and not from the last block.
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &cb));
    EXPECT_EQ(kMessage, std::string(buffer.begin(), buffer.begin() + cb));

    HCRYPTKEY other = 0;
    // A length of 0 in the upper half takes the default, while any stated length has to fit the
    // algorithm; 128 does not.
    EXPECT_FALSE(CryptGenKey(h, CALG_3DES, 128u << 16, &other));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    EXPECT_FALSE(CryptGenKey(Open(GetVendorRsaProviderName(), nullptr, CRYPT_VERIFYCONTEXT),
                             CALG_3DES, 0, &other));
}

// Wraps a known key with OpenSSL, imports it through the container's exchange key, and decrypts
// what OpenSSL encrypted under the same known key.
TEST_F(SessionKeys, SimpleBlobUnderAnExchangeKeyDecryptsOpensslCiphertexts)
{
    HCRYPTPROV h = Open(MS_ENHANCED_PROV_W, u"simple-blob", CRYPT_NEWKEYSET);
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 1024u << 16, &exchange));
    Keep(exchange);
    testca::PKey pub = RsaFromBlob(PublicBlob(exchange));
    ASSERT_TRUE(pub);
    Bytes blob = SimpleBlob(pub.get(), kKey, CALG_RSA_KEYX);
    HCRYPTKEY session = 0;
    // The exchange handle is passed as the key that unwraps the blob; its private half stays in
    // the container.
    ASSERT_TRUE(
        CryptImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), exchange, 0, &session))
        << std::hex << GetLastError();
    Keep(session);

    const Bytes plain(kMessage.begin(), kMessage.end());
    struct Case {
        const char* name;
        DWORD mode;
        const EVP_CIPHER* cipher;
    } cases[] = {{"CBC", CRYPT_MODE_CBC, EVP_des_ede3_cbc()},
                 {"ECB", CRYPT_MODE_ECB, EVP_des_ede3_ecb()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode is changed on the same imported key, so ECB runs right after the CBC messages
        // and must not carry anything over from them.
        ASSERT_TRUE(CryptSetKeyParam(session, KP_MODE, reinterpret_cast<const BYTE*>(&c.mode), 0));
        const Bytes cipher = OpensslCipher(c.cipher, kKey, plain);
        Bytes buffer = cipher;
        DWORD cb = static_cast<DWORD>(buffer.size());
        ASSERT_TRUE(CryptDecrypt(session, 0, TRUE, 0, buffer.data(), &cb));
        EXPECT_EQ(plain, Bytes(buffer.begin(), buffer.begin() + cb));
        // In two pieces, the first without Final, the same.
        buffer = cipher;
        // Without Final the first 16 bytes come back whole, with nothing taken for padding. The
        // second call removes the 5 padding bytes from its 16 and leaves 11, and 16 + 11 = 27. In
        // CBC the key has to remember the last ciphertext block between the two calls.
        DWORD first = 16, second = static_cast<DWORD>(cipher.size()) - 16;
        ASSERT_TRUE(CryptDecrypt(session, 0, FALSE, 0, buffer.data(), &first));
        ASSERT_TRUE(CryptDecrypt(session, 0, TRUE, 0, buffer.data() + 16, &second));
        EXPECT_EQ(plain, Bytes(buffer.begin(), buffer.begin() + first + second));
    }

    // Bad padding, or whole blocks missing, is bad data.
    Bytes padded(16, 0x41);
    // A padding byte of 9 is impossible with blocks of 8.
    padded[15] = 9;
    Bytes cipher = OpensslCipher(EVP_des_ede3_ecb(), kKey, padded);
    // OpenSSL appended a block of its own padding, 24 bytes in all. Cutting it off makes the block
    // that ends in 9 the last one, so its final byte is read as the padding length.
    cipher.resize(16);
    DWORD cb = 16;
    EXPECT_FALSE(CryptDecrypt(session, 0, TRUE, 0, cipher.data(), &cb));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());
    // 12 bytes are one and a half blocks; the length alone is reason enough for the refusal.
    cb = 12;
    EXPECT_FALSE(CryptDecrypt(session, 0, TRUE, 0, cipher.data(), &cb));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());

    // A block that is not PKCS#1 type 2, or another algorithm, is refused.
    Bytes bad = blob;
    bad[bad.size() - 2] ^= 0x40; // now 00 42 ... after reversal
    HCRYPTKEY refused = 0;
    EXPECT_FALSE(
        CryptImportKey(h, bad.data(), static_cast<DWORD>(bad.size()), exchange, 0, &refused));
    bad = blob;
    bad[4] = 0x01; // CALG_DES
    EXPECT_FALSE(
        CryptImportKey(h, bad.data(), static_cast<DWORD>(bad.size()), exchange, 0, &refused));
    // 12 bytes hold just the header and the algorithm of the wrapping key, with no wrapped key
    // after them.
    EXPECT_FALSE(CryptImportKey(h, blob.data(), 12, exchange, 0, &refused));
}

// With public and private exponent both 1, RSA hands back its input unchanged. A blob imported
// under such a key therefore carries its padded block in the clear, and the test can write that
// block by hand.
TEST_F(SessionKeys, ExponentOneKeyCarriesTheBlockAsItIs)
{
    HCRYPTPROV h = Open(MS_ENHANCED_PROV_W, u"exponent-one", CRYPT_NEWKEYSET);
    HCRYPTKEY generated = 0;
    // Exportable, because the private blob is needed as the raw material for the altered key.
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, CRYPT_EXPORTABLE | (1024u << 16), &generated));
    DWORD cb = 0;
    ASSERT_TRUE(CryptExportKey(generated, 0, PRIVATEKEYBLOB, 0, nullptr, &cb));
    Bytes blob(cb);
    ASSERT_TRUE(CryptExportKey(generated, 0, PRIVATEKEYBLOB, 0, blob.data(), &cb));
    CryptDestroyKey(generated);
    const size_t m = 1024;
    // The public exponent is the 4 bytes from 16, lowest byte first, so 01 00 00 00 is 1.
    blob[16] = 1;
    std::fill(blob.begin() + 17, blob.begin() + 20, 0);
    // In units of 64 bytes after the 20 of headers, the modulus takes 0 and 1, the primes 2 and 3,
    // their exponents 4 and 5, the coefficient 6 and the private exponent 7 and 8. The two offsets
    // are 276 and 340. Both exponents must be 1 as well, since decryption may go by way of the
    // primes.
    for (size_t offset : {20 + 4 * m / 16, 20 + 5 * m / 16}) {
        std::fill(blob.begin() + offset, blob.begin() + offset + m / 16, 0);
        blob[offset] = 1;
    }
    // The private exponent starts at 20 + 448 = 468 and runs to the end of the blob, 128 bytes.
    std::fill(blob.begin() + 20 + 7 * m / 16, blob.end(), 0);
    blob[20 + 7 * m / 16] = 1;
    HCRYPTKEY one = 0;
    ASSERT_TRUE(CryptImportKey(h, blob.data(), cb, 0, 0, &one)) << std::hex << GetLastError();
    Keep(one);
    // 00 02 PS 00 key, reversed: what the clear blob holds.
    Bytes block = {0x00, 0x02};
    // The padding fills the 128-byte block: 128 - 3 - 24 = 101 bytes. They must not be zero,
    // because the first zero marks the end of the padding.
    block.insert(block.end(), m / 8 - 3 - kKey.size(), 0x5A);
    block.push_back(0x00);
    block.insert(block.end(), kKey.begin(), kKey.end());
    Bytes simple = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0, 0x03, 0x66, 0, 0, 0x00, 0xA4, 0, 0};
    simple.insert(simple.end(), block.rbegin(), block.rend());
    HCRYPTKEY session = 0;
    ASSERT_TRUE(CryptImportKey(h, simple.data(), static_cast<DWORD>(simple.size()), one,
                               CRYPT_EXPORTABLE, &session))
        << std::hex << GetLastError();
    Keep(session);
    const DWORD ecb = CRYPT_MODE_ECB;
    ASSERT_TRUE(CryptSetKeyParam(session, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0));
    // 8 bytes of plaintext become two blocks, the second being padding alone, so the decryption
    // has to shorten 16 bytes to 8.
    Bytes buffer = OpensslCipher(EVP_des_ede3_ecb(), kKey, Bytes(8, 0x33));
    DWORD n = static_cast<DWORD>(buffer.size());
    ASSERT_TRUE(CryptDecrypt(session, 0, TRUE, 0, buffer.data(), &n));
    EXPECT_EQ(Bytes(8, 0x33), Bytes(buffer.begin(), buffer.begin() + n));
}

// Both buffers start as zeros, so a call that reported success without writing would leave them
// equal. Two random fills of 64 bytes do not coincide in practice.
TEST_F(SessionKeys, GenRandomFillsTheBuffer)
{
    HCRYPTPROV h = Open(MS_ENHANCED_PROV_W, nullptr, CRYPT_VERIFYCONTEXT);
    Bytes a(64, 0), b(64, 0);
    ASSERT_TRUE(CryptGenRandom(h, 64, a.data()));
    ASSERT_TRUE(CryptGenRandom(h, 64, b.data()));
    EXPECT_NE(a, b);
    EXPECT_FALSE(CryptGenRandom(0, 8, a.data()));
}

// The device stand-ins: the key comes in encrypted to the container's exchange key.
class EncryptedKeyBlobs : public SessionKeys {
protected:
    // Builds a SEQUENCE of the version 1, two fixed OIDs, the session key encrypted to the
    // container's key, and the private key encrypted under the session key, the last two as OCTET
    // STRINGs.
    static Bytes RsaStructure(const Bytes& wrappedKey, const Bytes& encryptedKey)
    {
        Bytes body = {0x02, 0x01, 0x01, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01,
                      0x01, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xA6, 0x41, 0x01, 0x07};
        // The length is always written in the two-byte form, even where a shorter one would do:
        // the 128-byte wrapped key gets 82 00 80, and the import has to accept that. Content must
        // stay below 65536 bytes.
        auto octets = [&body](const Bytes& d) {
            body.insert(body.end(), {0x04, 0x82, static_cast<BYTE>(d.size() >> 8),
                                     static_cast<BYTE>(d.size())});
            body.insert(body.end(), d.begin(), d.end());
        };
        octets(wrappedKey);
        octets(encryptedKey);
        Bytes out = {0x30, 0x82, static_cast<BYTE>(body.size() >> 8),
                     static_cast<BYTE>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    // The blob only points at the data, so the vector passed in must outlive it. The data length
    // is given in bits, hence the factor 8.
    static ENCRYPTED_RSA_KEY_BLOB RsaBlob(const Bytes& data, DWORD bits)
    {
        ENCRYPTED_RSA_KEY_BLOB blob{};
        blob.hdr = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, ENCRYPTED_KEY_BLOB_RESERVED, CALG_RSA_KEYX};
        blob.aiAlgid = CALG_RSA_KEYX;
        blob.dwKeyBits = bits;
        blob.dwDataBits = static_cast<DWORD>(data.size() * 8);
        blob.pbData = data.data();
        return blob;
    }
};

// The container first makes a temporary exchange key, the authority encrypts the real key to it,
// and the import puts the real key in its place. Refused blobs must leave the temporary key where
// it is.
TEST_F(EncryptedKeyBlobs, VendorRsaTakesTheAuthoritysKey)
{
    HCRYPTPROV h = Open(GetVendorRsaProviderName(), u"vendor-rsa", CRYPT_NEWKEYSET);
    HCRYPTKEY temp = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 1024u << 16, &temp));
    // The public half is taken before the handle goes; the pair itself stays in the container for
    // the import.
    testca::PKey tempPub = RsaFromBlob(PublicBlob(temp));
    CryptDestroyKey(temp);
    testca::PKey issued = testca::GenerateRsa(2048);
    // Three-key 3DES uses 24 bytes, but 32 are wrapped here, and the import has to cope with the
    // longer value.
    Bytes sessionKey(32, 0x47);
    const Bytes encrypted =
        testca::TripleDesEcb(sessionKey.data(), testca::Pkcs1PrivateKey(issued.get()));
    // Goes into the structure as OpenSSL wrote it, without the reversal that SimpleBlob needs.
    const Bytes wrapped = testca::Encrypt(tempPub.get(), sessionKey, true);
    const Bytes data = RsaStructure(wrapped, encrypted);
    ENCRYPTED_RSA_KEY_BLOB blob = RsaBlob(data, 2048);
    // Eight bytes of header, three DWORDs and the pointer, with no gaps: 28 bytes where pointers
    // have 8.
    static_assert(sizeof blob == 20 + sizeof(void*));

    // Each row spoils one thing and leaves the rest valid. The first states 1024 bits for a
    // 2048-bit key, the second passes a size one byte short, the third wraps the session key for a
    // stranger's key, the fourth cuts a byte so that the outer length runs past the end, and the
    // last decrypts to bytes that are no private key. All must end in the same error.
    struct Bad {
        const char* name;
        Bytes data;
        DWORD bits;
        DWORD size;
    } bad[] = {
        {"another key length", data, 1024, sizeof blob},
        {"blob size", data, 2048, sizeof blob - 1},
        {"session key under another key",
         RsaStructure(testca::Encrypt(testca::GenerateRsa(1024).get(), sessionKey, true),
                      encrypted),
         2048, sizeof blob},
        {"not DER", Bytes(data.begin(), data.end() - 1), 2048, sizeof blob},
        {"private key garbled",
         RsaStructure(wrapped, testca::TripleDesEcb(sessionKey.data(), Bytes(64, 1))), 2048,
         sizeof blob},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        ENCRYPTED_RSA_KEY_BLOB broken = RsaBlob(b.data, b.bits);
        HCRYPTKEY key = 0;
        EXPECT_FALSE(CryptImportKey(h, reinterpret_cast<const BYTE*>(&broken), b.size, 0, 0, &key));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());
    }
    // The temporary key is still the exchange key after all that.
    HCRYPTKEY still = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &still));
    // EVP_PKEY_eq returns 1 only for equal keys and 0 or a negative number otherwise, so the
    // result is compared with 1 and not merely tested for being non-zero.
    EXPECT_EQ(1, EVP_PKEY_eq(RsaFromBlob(PublicBlob(Keep(still))).get(), tempPub.get()));

    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportKey(h, reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, 0, &key))
        << std::hex << GetLastError();
    Keep(key);
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &exchange));
    Keep(exchange);
    // The exchange slot now holds the issued key and no longer the temporary one. The decryption
    // below shows that the private half arrived too.
    EXPECT_EQ(1, EVP_PKEY_eq(RsaFromBlob(PublicBlob(exchange)).get(), issued.get()));
    Bytes cipher = testca::Encrypt(issued.get(), Bytes(kMessage.begin(), kMessage.end()), true);
    std::reverse(cipher.begin(), cipher.end());
    DWORD cb = static_cast<DWORD>(cipher.size());
    ASSERT_TRUE(CryptDecrypt(exchange, 0, TRUE, 0, cipher.data(), &cb));
    EXPECT_EQ(kMessage, std::string(cipher.begin(), cipher.begin() + cb));
}

// The same exchange for SM2: the private scalar alone is encrypted to the temporary key, without a
// session key in between.
TEST_F(EncryptedKeyBlobs, VendorSm2TakesTheAuthoritysScalar)
{
    HCRYPTPROV h = Open(GetSm2ProviderName(), u"vendor-sm2", CRYPT_NEWKEYSET);
    HCRYPTKEY temp = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 256u << 16, &temp));
    testca::PKey tempPub = Sm2FromBlob(PublicBlob(temp));
    CryptDestroyKey(temp);
    ASSERT_TRUE(tempPub);
    testca::PKey issued = testca::GenerateSm2();
    // The flag chooses the order of the parts: true gives C1 || C2 || C3, false gives C1 || C3 ||
    // C2, the one the provider takes.
    auto cipherOf = [&tempPub](const Bytes& scalar, bool c1c2c3) {
        return testca::Sm2CipherRaw(testca::Encrypt(tempPub.get(), scalar, false), c1c2c3);
    };
    // The provider handle is a parameter so that the last check can offer the same kind of blob to
    // a Microsoft provider.
    auto importTo = [](HCRYPTPROV hProv, const Bytes& data, HCRYPTKEY* key) {
        ENCRYPTED_SM2_KEY_BLOB blob{};
        blob.hdr = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, ENCRYPTED_KEY_BLOB_RESERVED, CALG_SM2_KEYX};
        blob.aiAlgid = CALG_SM2_KEYX;
        blob.dwDataBits = static_cast<DWORD>(data.size() * 8);
        blob.pbData = data.data();
        // This blob has no field for the key length, so it is one DWORD shorter than the RSA one.
        static_assert(sizeof blob == 16 + sizeof(void*));
        return CryptImportKey(hProv, reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, 0, key);
    };
    auto import = [h, &importTo](const Bytes& data, HCRYPTKEY* key) {
        return importTo(h, data, key);
    };
    // n - 1 of the SM2 curve: outside 1 <= d <= n - 2.
    const Bytes nMinus1 = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
                           0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x22};
    // The first row has the right scalar but its parts in the wrong order. The others decrypt
    // properly and have to be refused for what comes out: a value below the range, one above it,
    // and one that is a byte too short.
    struct Bad {
        const char* name;
        Bytes data;
    } bad[] = {
        {"C1 || C2 || C3", cipherOf(testca::Sm2Scalar(issued.get()), true)},
        {"zero scalar", cipherOf(Bytes(32, 0), false)},
        {"n - 1", cipherOf(nMinus1, false)},
        {"31 bytes", cipherOf(Bytes(31, 7), false)},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        HCRYPTKEY key = 0;
        EXPECT_FALSE(import(b.data, &key));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());
    }
    HCRYPTKEY key = 0;
    ASSERT_TRUE(import(cipherOf(testca::Sm2Scalar(issued.get()), false), &key))
        << std::hex << GetLastError();
    Keep(key);
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &exchange));
    Keep(exchange);
    // Only the public half can be exported, so the points are compared; equal points mean that the
    // issued scalar is the one now in the container.
    EXPECT_EQ(testca::Sm2Point(issued.get()),
              testca::Sm2Point(Sm2FromBlob(PublicBlob(exchange)).get()));
    // A Microsoft provider knows no such blob.
    HCRYPTPROV ms = Open(MS_ENHANCED_PROV_W, u"ms", CRYPT_NEWKEYSET);
    EXPECT_FALSE(importTo(ms, cipherOf(testca::Sm2Scalar(issued.get()), false), &key));
}

} // namespace
