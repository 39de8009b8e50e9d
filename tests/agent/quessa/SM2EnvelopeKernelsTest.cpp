// SM2 envelopes with the session key stored raw or as DER SM2Cipher, against OpenSSL's own SM2
// and SM4: the session key of an envelope decrypts with `openssl pkeyutl -decrypt` (a raw one
// once the test wraps it as DER), the content with `openssl enc -d -sm4-cbc`, and a session key
// that `openssl pkeyutl -encrypt` made decrypts with SM2_Decrypt. Envelopes are opened with SM2
// file certificates built with the openssl command line.
#include "agent/quessa/SM2EnvelopeKernels.h"

#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/DataEncryption.h"
#include "tests/sdk/codec/SM2FileCertFixture.h"

#include <gtest/gtest.h>

using namespace formats_test;

namespace {

// Protects both recipients' files, so a test that opens the other file with it fails because of
// the recipient and not the password.
constexpr char kPin[] = "pin-4711";
// Goes to the openssl command line when the certificates are made. The certificates receive
// session keys, so their key usage is keyEncipherment.
constexpr char kEncipherUsage[] = "-addext keyUsage=critical,keyEncipherment";

struct Pieces {
    Bytes keyID, encryptedKey, iv, content;
};

// Takes an envelope apart with the codec's decoder and copies the parts a test needs to decrypt it
// by other means. A failed decode is recorded and gives empty pieces, because ASSERT cannot be
// used in a function that returns a value.
Pieces Split(const Bytes& envelope)
{
    BYTE *pbKeyID = nullptr, *pbKey = nullptr, *pbIV = nullptr, *pbContent = nullptr;
    char *pszKeyAlg = nullptr, *pszContentAlg = nullptr;
    int nKeyID = 0, nKey = 0, nIV = 0, nContent = 0, nKeyAlg = 0, nContentAlg = 0;
    EXPECT_EQ(VELM_OK,
              Decode_CMSEnvelopeData(envelope.data(), static_cast<int>(envelope.size()), &pbKeyID,
                                     &nKeyID, &pbKey, &nKey, &pszKeyAlg, &nKeyAlg, &pszContentAlg,
                                     &nContentAlg, &pbIV, &nIV, &pbContent, &nContent));
    // Takes over all six buffers before the early return, including the algorithm names that are
    // not used any further.
    Owned<BYTE> a(pbKeyID), b(pbKey), c(pbIV), d(pbContent);
    Owned<char> e(pszKeyAlg), f(pszContentAlg);
    if (pbKey == nullptr) return {};
    return {Bytes(pbKeyID, pbKeyID + nKeyID), Bytes(pbKey, pbKey + nKey), Bytes(pbIV, pbIV + nIV),
            Bytes(pbContent, pbContent + nContent)};
}

class SM2EnvelopeKernelsTest : public ::testing::Test, protected SM2FileCertMaker {
protected:
    // Envelopes are always made for m_key. m_other has a file of its own and serves as the
    // recipient that must fail.
    SM2Key m_key, m_other;
    std::string m_pfx, m_otherPfx;

    void SetUp() override
    {
        m_key = MakeKey("recipient", kEncipherUsage);
        m_other = MakeKey("other", kEncipherUsage);
        m_pfx = WritePFX("recipient", MakePFX(m_key.d, kPin, m_key.certPath));
        m_otherPfx = WritePFX("other", MakePFX(m_other.d, kPin, m_other.certPath));
    }

    // Stores the DER as Base64 text, the form in which the tests hand the file certificate to the
    // decrypting calls. Only the n characters reported by the encoder are written.
    std::string WritePFX(const std::string& name, const Bytes& der)
    {
        char* psz = nullptr;
        int n = 0;
        EXPECT_EQ(VELM_OK, Base64Utility::Base64EncodeEx(&n, der.data(),
                                                         static_cast<int>(der.size()), &psz));
        Owned<char> text(psz);
        const std::string path = Path(name + ".sm2");
        WriteFileBytes(path, Bytes(psz, psz + n));
        return path;
    }

    // Encrypts to the certificate file of the given key, with fFlag choosing how the session key
    // is stored. On failure it returns an empty buffer along with the recorded failure, so callers
    // notice at their next size or decode check.
    Bytes Envelope(const Bytes& data, int fFlag, const SM2Key& to)
    {
        const Bytes cert = ReadFileBytes(to.certPath);
        BYTE* pb = nullptr;
        int n = 0;
        EXPECT_EQ(VELM_OK, EncryptDataToDerCMSEnvelope(data.data(), static_cast<int>(data.size()),
                                                       cert.data(), static_cast<int>(cert.size()),
                                                       &pb, &n, fFlag));
        Owned<BYTE> owned(pb);
        return pb != nullptr ? Bytes(pb, pb + n) : Bytes{};
    }

    // OpenSSL's SM2 on a DER SM2Cipher with the key file.
    Bytes OpenSSLDecrypt(const Bytes& der, const std::string& keyPath)
    {
        WriteFileBytes(Path("key.cipher"), der);
        // Removes the output of an earlier call, which could otherwise be read as the result of
        // this one.
        std::remove(Path("key.plain").c_str());
        if (RunOpenSSL("pkeyutl -decrypt -inkey " + keyPath + " -in " + Path("key.cipher") +
                       " -out " + Path("key.plain")) != 0)
            return {};
        return ReadFileBytes(Path("key.plain"));
    }

    // Decrypts the content outside the code under test. openssl takes the key and IV as hex and
    // strips the block padding itself, so the result can be compared directly with the plaintext.
    Bytes OpenSSLSM4Decrypt(const Bytes& key, const Bytes& iv, const Bytes& content)
    {
        WriteFileBytes(Path("content"), content);
        std::remove(Path("content.plain").c_str());
        EXPECT_EQ(0, RunOpenSSL("enc -d -sm4-cbc -K " + Hex(key) + " -iv " + Hex(iv) + " -in " +
                                Path("content") + " -out " + Path("content.plain")));
        return ReadFileBytes(Path("content.plain"));
    }

    // Opens a message envelope and checks the output contract on every call: on success a zero
    // octet follows the n plaintext octets, on failure the pointer stays null. pPlain is changed
    // only on success.
    ErrorCode Open(const std::string& pfx, const char* pszPin, const Bytes& envelope, int fFlag,
                   Bytes* pPlain)
    {
        // Qualified because the member function of the same name hides the file helper.
        FilePtr fp = formats_test::Open(pfx, "rb");
        BYTE* pb = nullptr;
        int n = 0;
        const ErrorCode nResult = DecryptDerCMSEnvelopeData(
            fp.get(), pszPin, envelope.data(), static_cast<int>(envelope.size()), fFlag, &pb, &n);
        Owned<BYTE> owned(pb);
        if (nResult == VELM_OK) {
            EXPECT_EQ(0, pb[n]); // the promised zero octet
            *pPlain = Bytes(pb, pb + n);
        } else {
            EXPECT_EQ(nullptr, pb);
        }
        return nResult;
    }
};

TEST_F(SM2EnvelopeKernelsTest, SessionKeyAndContentOpenWithOpenSSL)
{
    const Bytes data = Pattern(100, 7);
    for (int fFlag : {SM2_ENC_ENCODED_RAW, SM2_ENC_ENCODED_DER}) {
        SCOPED_TRACE(fFlag);
        const Pieces p = Split(Envelope(data, fFlag, m_key));
        Bytes der = p.encryptedKey;
        if (fFlag == SM2_ENC_ENCODED_RAW) {
            // x1 || y1 || C2 || C3 of a 16-octet key, wrapped here for OpenSSL.
            ASSERT_EQ(112u, p.encryptedKey.size());
            BYTE* pb = nullptr;
            int n = 0;
            ASSERT_EQ(VELM_OK, Encode_SM2Cipher(p.encryptedKey.data(), 112, &pb, &n));
            Owned<BYTE> owned(pb);
            der.assign(pb, pb + n);
        } else {
            // The DER form can go to openssl as it is; it starts with a SEQUENCE tag.
            EXPECT_EQ(0x30, p.encryptedKey.at(0));
        }
        const Bytes key = OpenSSLDecrypt(der, m_key.keyPath);
        // SM4 takes a 16-octet key. The content is decrypted with what openssl recovered, so the
        // key and the content are proved to belong together.
        ASSERT_EQ(16u, key.size());
        EXPECT_EQ(Hex(data), Hex(OpenSSLSM4Decrypt(key, p.iv, p.content)));
    }
    // The flag is checked only after the key was encrypted, and refused.
    const Bytes cert = ReadFileBytes(m_key.certPath);
    BYTE* pb = nullptr;
    int n = 0;
    // The value 0x30000 is neither of the two forms. The refusal must also leave the output
    // pointer null.
    EXPECT_EQ(87, EncryptDataToDerCMSEnvelope(data.data(), 10, cert.data(),
                                              static_cast<int>(cert.size()), &pb, &n, 0x30000));
    EXPECT_EQ(nullptr, pb);
}

TEST_F(SM2EnvelopeKernelsTest, DecryptsWhatOpenSSLEncrypted)
{
    const Bytes secret = Pattern(16, 3);
    WriteFileBytes(Path("secret"), secret);
    // The certificate file is DER; it is turned into PEM for the pkeyutl call that follows.
    ASSERT_EQ(0, RunOpenSSL("x509 -inform DER -in " + m_key.certPath + " -out " + Path("r.pem")));
    ASSERT_EQ(0, RunOpenSSL("pkeyutl -encrypt -certin -inkey " + Path("r.pem") + " -in " +
                            Path("secret") + " -out " + Path("secret.der")));
    const Bytes der = ReadFileBytes(Path("secret.der"));
    BYTE* pbRaw = nullptr;
    int nRaw = 0;
    // openssl writes the DER form, while SM2_Decrypt takes the plain x1 || y1 || C2 || C3, so the
    // ciphertext is unpacked first.
    ASSERT_EQ(VELM_OK, Decode_SM2Cipher(der.data(), static_cast<int>(der.size()), &pbRaw, &nRaw));
    Owned<BYTE> raw(pbRaw);
    BYTE* pb = nullptr;
    int n = 0;
    ASSERT_EQ(VELM_OK, SM2_Decrypt(m_key.d.data(), 32, pbRaw, nRaw, &pb, &n));
    Owned<BYTE> plain(pb);
    EXPECT_EQ(Hex(secret), Hex(pb, static_cast<size_t>(n)));

    // Another key, a changed C3 and a ciphertext without room for any plaintext all fail.
    Bytes changed(pbRaw, pbRaw + nRaw);
    // C3 comes last in the raw layout, so flipping a bit of the last octet changes the hash and
    // leaves the point and the encrypted text alone.
    changed.back() ^= 1;
    // The third case keeps 96 octets, just enough for 64 of point and 32 of hash, which leaves
    // none for C2.
    for (const auto& [what, key, cipher] :
         {std::tuple{"other key", m_other.d, Bytes(pbRaw, pbRaw + nRaw)},
          std::tuple{"changed C3", m_key.d, changed},
          std::tuple{"96 octets", m_key.d, Bytes(pbRaw, pbRaw + 96)}}) {
        SCOPED_TRACE(what);
        // pb still points to the plaintext of the earlier call, which plain owns. Without the
        // reset the null check below would say nothing about this call.
        pb = nullptr;
        EXPECT_EQ(-1, SM2_Decrypt(key.data(), 32, cipher.data(), static_cast<int>(cipher.size()),
                                  &pb, &n));
        EXPECT_EQ(nullptr, pb);
    }
}

// Every pair of writing and opening form: an envelope opens only with the form it was made in.
TEST_F(SM2EnvelopeKernelsTest, MessageEnvelopesOpenOnlyWithTheirForm)
{
    // Characters of several octets each, so a text cut or converted on the way would not compare
    // equal.
    const std::string text = "Chinese text 中文信封";
    const Bytes data(text.begin(), text.end());
    struct Row {
        int fWritten, fOpened;
        bool bOpens;
    } rows[] = {
        {SM2_ENC_ENCODED_RAW, SM2_ENC_ENCODED_RAW, true},
        {SM2_ENC_ENCODED_DER, SM2_ENC_ENCODED_DER, true},
        {SM2_ENC_ENCODED_RAW, SM2_ENC_ENCODED_DER, false},
        {SM2_ENC_ENCODED_DER, SM2_ENC_ENCODED_RAW, false},
    };
    // The form is not worked out from the envelope: the caller has to name it, and a wrong name is
    // an error and not a fallback to the other form.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.fWritten) + " opened as " + std::to_string(r.fOpened));
        Bytes plain;
        const Bytes envelope = Envelope(data, r.fWritten, m_key);
        const ErrorCode nResult = Open(m_pfx, kPin, envelope, r.fOpened, &plain);
        EXPECT_EQ(r.bOpens, nResult == VELM_OK) << nResult;
        if (r.bOpens) {
            EXPECT_EQ(text, std::string(plain.begin(), plain.end()));
        }
    }
    // The Base64 writer and reader carry the same form.
    char* psz = nullptr;
    int n = 0;
    const Bytes cert = ReadFileBytes(m_key.certPath);
    ASSERT_EQ(VELM_OK, EncryptDataToBase64CMSEnvelope(data.data(), static_cast<int>(data.size()),
                                                      cert.data(), static_cast<int>(cert.size()),
                                                      &psz, &n, SM2_ENC_ENCODED_RAW));
    Owned<char> base64(psz);
    FilePtr fp = formats_test::Open(m_pfx, "rb");
    BYTE* pb = nullptr;
    int cb = 0;
    ASSERT_EQ(VELM_OK,
              DecryptBase64CMSEnvelopeData(fp.get(), kPin, psz, n, SM2_ENC_ENCODED_RAW, &pb, &cb));
    Owned<BYTE> plain(pb);
    EXPECT_EQ(text, std::string(pb, pb + cb));
}

TEST_F(SM2EnvelopeKernelsTest, RefusalsOfMessageEnvelopes)
{
    const Bytes data = Pattern(40, 9);
    // One good envelope shared by the first three rows, each of which changes a single argument,
    // so the expected code can be put down to that argument.
    const Bytes mine = Envelope(data, SM2_ENC_ENCODED_DER, m_key);
    // A wrong recipient and a wrong password give different codes, so a caller can tell them
    // apart. The unknown form gives 87 here as it does when writing. The last row is well-formed
    // DER, a SEQUENCE with the integer 1, so it is refused for its structure and not for broken
    // encoding.
    struct Row {
        const char* what;
        std::string pfx;
        const char* pin;
        Bytes envelope;
        int fFlag;
        ErrorCode nExpected;
    } rows[] = {
        {"another recipient", m_otherPfx, kPin, mine, SM2_ENC_ENCODED_DER,
         VELM_E_SM2_DECRYPT_CERT_NOT_FOUND},
        {"wrong password", m_pfx, "wrong", mine, SM2_ENC_ENCODED_DER,
         VELM_E_SM2_FILE_CERT_DECRYPT_FAILED},
        {"unknown form", m_pfx, kPin, mine, 0x30000, 87},
        {"no envelope", m_pfx, kPin, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, SM2_ENC_ENCODED_DER,
         VELM_E_INVALID_CMS_ENVELOPE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Bytes plain;
        EXPECT_EQ(r.nExpected, Open(r.pfx, r.pin, r.envelope, r.fFlag, &plain));
    }
}

// Files through the streaming writer and reader, in both forms, across the 16 KiB blocks.
TEST_F(SM2EnvelopeKernelsTest, FileEnvelopesRoundTripAndRefuseOtherRecipients)
{
    for (int fFlag : {SM2_ENC_ENCODED_RAW, SM2_ENC_ENCODED_DER}) {
        // The smallest file, one full cipher block, exactly one 16 KiB read block, and one octet
        // more, which forces a second read.
        for (size_t n : {size_t{1}, size_t{16}, size_t{16384}, size_t{16385}}) {
            SCOPED_TRACE(std::to_string(fFlag) + "/" + std::to_string(n));
            const Bytes data = Pattern(n, static_cast<unsigned>(n));
            WriteFileBytes(Path("src"), data);
            std::remove(Path("env").c_str());
            const Bytes cert = ReadFileBytes(m_key.certPath);
            {
                FilePtr in = formats_test::Open(Path("src"), "rb");
                FilePtr out = formats_test::Open(Path("env"), "wb");
                ASSERT_EQ(VELM_OK,
                          EncryptFileToDerCMSEnvelope(cert.data(), static_cast<int>(cert.size()),
                                                      in.get(), out.get(), fFlag));
            }
            const Pieces p = Split(ReadFileBytes(Path("env")));
            // Padding always adds 1 to 16 octets: 1 becomes 16, 16 becomes 32, and both 16384 and
            // 16385 become 16400.
            EXPECT_EQ((n / 16 + 1) * 16, p.content.size());
            // Only the raw form has a fixed size to expect. The integers in the DER form vary in
            // length with their leading bits.
            EXPECT_EQ(fFlag == SM2_ENC_ENCODED_RAW ? 112u : p.encryptedKey.size(),
                      p.encryptedKey.size());
            for (int fOpened : {SM2_ENC_ENCODED_RAW, SM2_ENC_ENCODED_DER}) {
                FilePtr env = formats_test::Open(Path("env"), "rb");
                FilePtr pfx = formats_test::Open(m_pfx, "rb");
                // Opening for writing empties the file, so the result of the previous round cannot
                // pass for this one.
                FilePtr out = formats_test::Open(Path("back"), "wb");
                const ErrorCode nResult =
                    DecryptDerCMSEnvelopeFile(kPin, out.get(), env.get(), pfx.get(), fOpened);
                // Closes the output so that buffered octets reach the file before it is compared.
                out.reset();
                EXPECT_EQ(fOpened == fFlag, nResult == VELM_OK) << nResult;
                if (fOpened == fFlag)
                    EXPECT_TRUE(data == ReadFileBytes(Path("back")));
                else
                    EXPECT_TRUE(ReadFileBytes(Path("back")).empty());
            }
        }
    }
    // The envelope left by the last round is in DER form and made for m_key. It is opened in its
    // own form, so the recipient is the only reason to refuse it.
    FilePtr env = formats_test::Open(Path("env"), "rb");
    FilePtr pfx = formats_test::Open(m_otherPfx, "rb");
    FilePtr out = formats_test::Open(Path("back"), "wb");
    EXPECT_EQ(
        VELM_E_SM2_DECRYPT_CERT_NOT_FOUND,
        DecryptDerCMSEnvelopeFile(kPin, out.get(), env.get(), pfx.get(), SM2_ENC_ENCODED_DER));
}

} // namespace
