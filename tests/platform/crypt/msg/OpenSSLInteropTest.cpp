// The stock openssl command opens what the engine writes, and the engine opens what it writes.
#include "tests/platform/crypt/msg/CmsTestSupport.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace {

// Exchanges encrypted messages with the openssl command through files in a temporary folder, in
// both directions. One test has the engine write an envelope and openssl decrypt it; the other has
// openssl encrypt for two recipients and the engine open the result as each of them. The rows vary
// cipher, recipient identifier, length form and size, and the recovered plaintext must equal the
// random input.
class OpenSSLInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // openssl is given the certificates and keys as files, so without the identities or the
        // folder no row could run.
        ASSERT_TRUE(m_alice.cert && m_bob.cert);
        ASSERT_FALSE(m_dir.Path().empty());
    }
    std::string File(const char* name) const { return m_dir.Path() + "/" + name; }

    TestIdentity m_alice{"alice"};
    TestIdentity m_bob{"bob"};
    TempDir m_dir;
};

TEST_F(OpenSSLInterop, OpenSSLOpensOurEnvelopes)
{
    struct Row {
        const char* oid;
        DWORD dwIdChoice;
        // The sizes cover padding cases of the 8-byte 3DES block: 0 and 5000 are multiples and
        // gain a whole block, while 2^20 + 5 is padded by 3 bytes.
        size_t cbPlain;
        bool fIndefinite;
    } rows[] = {
        {CMS_OID_DES_EDE3_CBC, CMS_RECIPIENT_ID_KEY_IDENTIFIER, 0, true},
        {CMS_OID_DES_EDE3_CBC, CMS_RECIPIENT_ID_KEY_IDENTIFIER, 5000, true},
        {CMS_OID_DES_EDE3_CBC, CMS_RECIPIENT_ID_ISSUER_SERIAL, (1u << 20) + 5, true},
        {CMS_OID_DES_EDE3_CBC, CMS_RECIPIENT_ID_ISSUER_SERIAL, 5000, false},
        {CMS_OID_RC4, CMS_RECIPIENT_ID_KEY_IDENTIFIER, 0, true},
        {CMS_OID_RC4, CMS_RECIPIENT_ID_KEY_IDENTIFIER, (1u << 20) + 5, true},
        {CMS_OID_RC4, CMS_RECIPIENT_ID_ISSUER_SERIAL, 5000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.oid) + " " + std::to_string(row.cbPlain) +
                     (row.fIndefinite ? " indefinite" : " definite"));
        const Bytes plain = RandomBytes(row.cbPlain, 77);
        std::vector<CmsKeyTransRecipient> recipients;
        // Bob's entry comes first, so openssl has to pass over a recipient that is not Alice to
        // find hers.
        recipients.push_back(m_bob.Recipient(CMS_RECIPIENT_ID_KEY_IDENTIFIER));
        recipients.push_back(m_alice.Recipient(row.dwIdChoice));
        Bytes envelope;
        // With a definite length the plaintext size must be known up front, because it goes into
        // headers written before the content.
        ASSERT_EQ(MakeEnvelope(plain, row.oid, std::move(recipients), &envelope,
                               row.fIndefinite ? CMSG_INDEFINITE_LENGTH
                                               : static_cast<DWORD>(plain.size()),
                               300000),
                  S_OK);
        WriteFileBytes(File("env.der"), envelope);
        // The -binary option keeps openssl from translating line endings, which would alter random
        // bytes.
        std::vector<std::string> args = {
            "openssl", "cms",           "-decrypt",      "-inform",        "DER",
            "-binary", "-in",           File("env.der"), "-recip",         m_alice.certPath,
            "-inkey",  m_alice.keyPath, "-out",          File("plain.bin")};
        // RC4 lives in the legacy provider. Naming a provider turns off the automatic loading of
        // the default one, so both must be named. The std::string makes this a comparison of text,
        // not of pointers.
        if (row.oid == std::string(CMS_OID_RC4))
            args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
        // Stops the test on failure; going on could read the plain.bin left by the previous row.
        ASSERT_TRUE(RunQuietly(args));
        EXPECT_TRUE(ReadFileBytes(File("plain.bin")) == plain);
    }
}

TEST_F(OpenSSLInterop, WeOpenOpenSSLEnvelopes)
{
    struct Row {
        const char* cipher;
        bool fStream; // indefinite lengths, constructed ciphertext
        bool fKeyId;
        // 70000 is a multiple of the 16-byte AES block and 2^20 + 3 is no multiple of the 3DES
        // block, so whole and partial last blocks both occur.
        size_t cbPlain;
    } rows[] = {
        {"-des3", false, false, 0},      {"-des3", false, false, 5000},
        {"-des3", true, false, 5000},    {"-des3", true, true, (1u << 20) + 3},
        {"-aes256", true, false, 70000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.cipher) + (row.fStream ? " -stream" : "") +
                     (row.fKeyId ? " -keyid" : "") + " " + std::to_string(row.cbPlain));
        const Bytes plain = RandomBytes(row.cbPlain, 78);
        WriteFileBytes(File("plain.bin"), plain);
        std::vector<std::string> args = {"openssl",         "cms",      "-encrypt",     row.cipher,
                                         "-binary",         "-outform", "DER",          "-in",
                                         File("plain.bin"), "-out",     File("env.der")};
        if (row.fStream) args.push_back("-stream");
        // Makes openssl name recipients by subject key identifier instead of issuer and serial
        // number.
        if (row.fKeyId) args.push_back("-keyid");
        // Recipient certificates are positional arguments and must follow the options.
        args.insert(args.end(), {m_alice.certPath, m_bob.certPath});
        ASSERT_TRUE(RunQuietly(args));
        const Bytes envelope = ReadFileBytes(File("env.der"));
        ASSERT_FALSE(envelope.empty());
        // Both identities open the same bytes, so the engine must find its entry whether it comes
        // first or second.
        for (const TestIdentity* who : {&m_alice, &m_bob}) {
            const OpenResult r = OpenEnvelope(
                envelope, *who, RandomPieces(envelope.size(), 4096, 3), DecryptAt::AfterUpdate);
            ASSERT_EQ(r.hr, S_OK);
            EXPECT_TRUE(r.plain == plain);
        }
    }
}

} // namespace
