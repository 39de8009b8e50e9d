// The codec's key-handling functions under a capture of every trace flag: whatever they trace,
// on success and on failure, carries no key, IV or plaintext in any form.
#include "DerBuilder.h"
#include "FormatsTestSupport.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/RSADataEncryption.h"
#include "tests/support/TraceCapture.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

using namespace formats_test;

namespace {

// A kind of trace left out here would never reach the captured text, and the search would pass
// without having looked at it.
constexpr ULONG kAllTraceFlags =
    TRACE_FLAG_FAIL_A | TRACE_FLAG_FAIL_W | TRACE_FLAG_INFO | TRACE_FLAG_FUNCTION;

// A secret as it could show in a text line: hex either case, Base64, or the bytes themselves.
std::vector<std::string> TextForms(const Bytes& secret)
{
    // Secrets must not be empty: their forms would be empty too, and find reports an empty string
    // in any text.
    std::string lower = Hex(secret), upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Four characters for every three bytes begun, plus the terminating null that EVP_EncodeBlock
    // writes: 25 for a 16-byte key. The returned count leaves out the null, so the resize cuts it
    // off.
    std::string base64(4 * ((secret.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), secret.data(),
                                  static_cast<int>(secret.size()));
    base64.resize(static_cast<size_t>(n > 0 ? n : 0));
    // Without padding, so that a secret inside a longer Base64 text is found too.
    base64.erase(base64.find_last_not_of('=') + 1);
    // The last Base64 character goes too, because it can hold bits of whatever follows the secret
    // in a longer text. A 16-byte key encodes to 24 characters, 22 without padding, and the first
    // 21 depend on the key alone.
    return {lower, upper, base64.substr(0, base64.size() - 1),
            std::string(secret.begin(), secret.end())};
}

// What one row knows: the secrets it handed in or learnt, and a working folder.
struct Row {
    std::string dir;
    // Filled in by the row's run and searched for only after the capture has ended, so a secret
    // may be learnt after the call that traced it.
    std::vector<Bytes> secrets;
};

// SM4 takes a 16-byte key and a 16-byte IV; the 24-byte key and 8-byte IV below are for 3DES. The
// 8-byte IV also serves as one of the wrong length for SM4.
const Bytes kKey16 = FromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
const Bytes kIV16 = FromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90");
const Bytes kKey24 = FromHex("3b5d7f9ba1c3e5f7031a2c4e6f8092b4c6d8eaf1132537f1");
const Bytes kIV8 = FromHex("5c4b3a2918f7e6d5");
// Of the right length, so that decryption is not refused for the key's size. Being fixed, it gives
// the same wrong result on every run.
const Bytes kWrongKey16 = FromHex("00112233445566778899aabbccddeeff");

Bytes Plaintext()
{
    // 89 bytes, a multiple of neither the 16-byte nor the 8-byte block, so the last block is
    // always a partial one.
    const std::string text =
        "plaintext no trace may show: 7c1e-93ab-5f02-d4e6 " + std::string(40, 'p');
    return Bytes(text.begin(), text.end());
}

// The session key and IV inside an SM2 envelope: the key decrypted by OpenSSL's own SM2.
void LearnEnvelopeSecrets(const Bytes& envelope, Row* pRow)
{
    // The session key is made inside the encrypting call and leaves it only in encrypted form, so
    // it has to be recovered from the envelope. A failed ASSERT ends just this function; if that
    // happens before anything is stored, the row has no secrets and the test stops at its check
    // for that.
    BYTE *pbyKey = nullptr, *pbyParams = nullptr, *pbyContent = nullptr;
    int nKey = 0, nParams = 0, nContent = 0;
    ASSERT_EQ(VELM_OK,
              Decode_CMSEnvelopeData(envelope.data(), static_cast<int>(envelope.size()), nullptr,
                                     nullptr, &pbyKey, &nKey, nullptr, nullptr, nullptr, nullptr,
                                     &pbyParams, &nParams, &pbyContent, &nContent));
    // The arrays are owned from here on, so that the ASSERT below can return without leaking them.
    Owned<BYTE> key(pbyKey), params(pbyParams), content(pbyContent);
    const Bytes sessionKey = OpenSSLDecryptKey(Bytes(pbyKey, pbyKey + nKey));
    // OpenSSLDecryptKey returns nothing when it fails, and an empty secret must not get into the
    // list.
    ASSERT_EQ(16u, sessionKey.size());
    pRow->secrets.push_back(sessionKey);
    pRow->secrets.emplace_back(pbyParams, pbyParams + nParams);
}

ErrorCode SymFile(bool fEncrypt, const Bytes& key, const Bytes& iv, int nNID,
                  const std::string& src, const std::string& dst)
{
    // Opening the target empties it, even when the call is then refused. Both streams close on
    // return, so the next step finds the whole output on disk.
    FilePtr in = Open(src, "rb");
    FilePtr out = Open(dst, "wb");
    if (!in || !out) return -2;
    return (fEncrypt ? SymFileEncrypt : SymFileDecrypt)(key.data(), static_cast<int>(key.size()),
                                                        iv.data(), static_cast<int>(iv.size()),
                                                        nNID, in.get(), out.get());
}

// The SM4-CBC envelope of the plaintext under the fixed key and IV, as a file.
std::string WriteKnownEnvelope(const std::string& dir)
{
    const Bytes plain = Plaintext();
    BYTE* pbyCipher = nullptr;
    int nCipher = 0;
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_EQ(VELM_OK, SM4_Encrypt_CBC(kIV16.data(), kKey16.data(), plain.data(),
                                       static_cast<int>(plain.size()), &pbyCipher, &nCipher));
    Owned<BYTE> cipher(pbyCipher);
    // The IV as a DER OCTET STRING: tag 04, length 0x10 for 16 bytes, then the IV itself, 18 bytes
    // in all.
    const Bytes params = Cat({FromHex("0410"), kIV16});
    // Fillers: DecryptKnownEnvelope is handed the content key directly and does not ask the
    // decoder for these fields.
    const Bytes encryptedKey(122, 0x5A), keyID(20, 0x11);
    BYTE* pbyEnvelope = nullptr;
    int nEnvelope = 0;
    EXPECT_EQ(VELM_OK,
              Encode_CMSEnvelope(params.data(), static_cast<int>(params.size()),
                                 encryptedKey.data(), static_cast<int>(encryptedKey.size()),
                                 keyID.data(), static_cast<int>(keyID.size()), pbyCipher, nCipher,
                                 &pbyEnvelope, &nEnvelope));
    Owned<BYTE> envelope(pbyEnvelope);
    const std::string path = dir + "/known.env";
    WriteFileBytes(path, Bytes(pbyEnvelope, pbyEnvelope + nEnvelope));
    return path;
}

ErrorCode DecryptKnownEnvelope(const std::string& path, const Bytes& key, const std::string& dst)
{
    FilePtr envelope = Open(path, "rb");
    FilePtr out = Open(dst, "wb");
    BYTE* pbyParams = nullptr;
    int nParams = 0;
    NodeEx* pContent = nullptr;
    // Decoding yields the parameters and a node for the content, while the content itself is read
    // later from the same stream. The envelope must therefore stay open until the decryption has
    // returned.
    if (!envelope || !out ||
        Decode_CMSEnvelopeFile(envelope.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &pbyParams, &nParams, &pContent) != VELM_OK)
        return -2;
    // The parameters are an array and need delete[]; the node is a single object and gets plain
    // delete.
    Owned<BYTE> params(pbyParams);
    std::unique_ptr<NodeEx> content(pContent);
    return DecryptFileEnvelopeContent(pbyParams, nParams, key.data(), static_cast<int>(key.size()),
                                      envelope.get(), pContent, out.get());
}

TEST(KeyHandlingTrace, NoKeyIVOrPlaintextIsTraced)
{
    const Bytes plain = Plaintext();
    // Must belong to sm2-key.pem, the default key of OpenSSLDecryptKey, or the session keys cannot
    // be recovered.
    const Bytes cert = Fixture("sm2-cert.pem");
    const struct Case {
        const char* name;
        std::function<void(Row*)> run;
    } cases[] = {
        {"GenerateSymKey",
         [](Row* r) {
             BYTE* pbyKey = nullptr;
             int nKey = 0;
             ASSERT_EQ(VELM_OK, GenerateSymKey(&pbyKey, &nKey));
             Owned<BYTE> key(pbyKey);
             r->secrets.emplace_back(pbyKey, pbyKey + nKey);
         }},
        {"symmetric file functions, SM4-CBC and 3DES-CBC, right and wrong keys",
         [&plain](Row* r) {
             const std::string src = r->dir + "/plain", enc = r->dir + "/enc",
                               back = r->dir + "/back";
             WriteFileBytes(src, plain);
             ASSERT_EQ(VELM_OK, SymFile(true, kKey16, kIV16, SMNID_SM4_CBC, src, enc));
             ASSERT_EQ(VELM_OK, SymFile(false, kKey16, kIV16, SMNID_SM4_CBC, enc, back));
             EXPECT_EQ(plain, ReadFileBytes(back));
             // Overwrites the decrypted file, so the comparison above has to come first.
             EXPECT_NE(VELM_OK, SymFile(false, kWrongKey16, kIV16, SMNID_SM4_CBC, enc, back));
             // Refused for the 8-byte IV, but enc has already been emptied by then. The
             // decryptions that need its SM4 content must come before this line; the next one
             // fills it again with 3DES output.
             EXPECT_EQ(87, SymFile(true, kKey16, kIV8, SMNID_SM4_CBC, src, enc));
             ASSERT_EQ(VELM_OK, SymFile(true, kKey24, kIV8, NID_des_ede3_cbc, src, enc));
             ASSERT_EQ(VELM_OK, SymFile(false, kKey24, kIV8, NID_des_ede3_cbc, enc, back));
             // Set last, so a failed ASSERT above leaves the list empty and the test stops after
             // this row.
             r->secrets = {kKey16, kIV16, kKey24, kIV8, kWrongKey16};
         }},
        {"SM4_Encrypt_CBC and SM4_Decrypt_CBC",
         [&plain](Row* r) {
             BYTE *pbyCipher = nullptr, *pbyBack = nullptr;
             int nCipher = 0, nBack = 0;
             ASSERT_EQ(VELM_OK,
                       SM4_Encrypt_CBC(kIV16.data(), kKey16.data(), plain.data(),
                                       static_cast<int>(plain.size()), &pbyCipher, &nCipher));
             Owned<BYTE> cipher(pbyCipher);
             ASSERT_EQ(VELM_OK, SM4_Decrypt_CBC(kIV16.data(), 16, kKey16.data(), 16, pbyCipher,
                                                nCipher, &pbyBack, &nBack));
             // Takes the first result before the calls below reuse pbyBack as their output.
             Owned<BYTE> back(pbyBack);
             EXPECT_NE(VELM_OK, SM4_Decrypt_CBC(kIV16.data(), 16, kWrongKey16.data(), 16, pbyCipher,
                                                nCipher, &pbyBack, &nBack));
             // Only the stated length is short, 15 for 16; the buffer behind it is whole.
             EXPECT_EQ(87, SM4_Decrypt_CBC(kIV16.data(), 15, kKey16.data(), 16, pbyCipher, nCipher,
                                           &pbyBack, &nBack));
             r->secrets = {kKey16, kIV16, kWrongKey16};
         }},
        {"DecryptFileEnvelopeContent, right and wrong keys",
         [&plain](Row* r) {
             // Building the envelope happens under the capture as well, so what SM4_Encrypt_CBC
             // and the encoder trace is searched too.
             const std::string env = WriteKnownEnvelope(r->dir), back = r->dir + "/back";
             ASSERT_EQ(VELM_OK, DecryptKnownEnvelope(env, kKey16, back));
             EXPECT_EQ(plain, ReadFileBytes(back));
             EXPECT_NE(VELM_OK, DecryptKnownEnvelope(env, kWrongKey16, back));
             r->secrets = {kKey16, kIV16, kWrongKey16};
         }},
        {"EncryptDataToDerCMSEnvelope",
         [&plain, &cert](Row* r) {
             BYTE* pbyEnvelope = nullptr;
             int nEnvelope = 0;
             ASSERT_EQ(VELM_OK, EncryptDataToDerCMSEnvelope(
                                    plain.data(), static_cast<int>(plain.size()), cert.data(),
                                    static_cast<int>(cert.size()), &pbyEnvelope, &nEnvelope));
             Owned<BYTE> envelope(pbyEnvelope);
             LearnEnvelopeSecrets(Bytes(pbyEnvelope, pbyEnvelope + nEnvelope), r);
         }},
        {"EncryptDataToBase64CMSEnvelope",
         [&plain, &cert](Row* r) {
             char* pszEnvelope = nullptr;
             int nEnvelope = 0;
             ASSERT_EQ(VELM_OK, EncryptDataToBase64CMSEnvelope(
                                    plain.data(), static_cast<int>(plain.size()), cert.data(),
                                    static_cast<int>(cert.size()), &pszEnvelope, &nEnvelope));
             Owned<char> text(pszEnvelope);
             BYTE* pbyEnvelope = nullptr;
             int nDer = 0;
             // The secrets are learnt from the DER form, so the Base64 text is decoded first.
             ASSERT_EQ(VELM_OK,
                       Base64Utility::Base64DecodeEx(&pbyEnvelope, &nDer, pszEnvelope, nEnvelope));
             Owned<BYTE> envelope(pbyEnvelope);
             LearnEnvelopeSecrets(Bytes(pbyEnvelope, pbyEnvelope + nDer), r);
         }},
        {"EncryptFileToDerCMSEnvelope",
         [&plain, &cert](Row* r) {
             const std::string src = r->dir + "/plain", env = r->dir + "/env";
             WriteFileBytes(src, plain);
             {
                 // The block closes both streams, so that the envelope is completely written
                 // before it is read back.
                 FilePtr in = Open(src, "rb");
                 FilePtr out = Open(env, "wb");
                 ASSERT_EQ(VELM_OK,
                           EncryptFileToDerCMSEnvelope(cert.data(), static_cast<int>(cert.size()),
                                                       in.get(), out.get()));
             }
             LearnEnvelopeSecrets(ReadFileBytes(env), r);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, declared before the capture so that it outlasts the run.
        TempDir dir;
        Row row{dir.Path(), {}};
        std::string text;
        {
            // The capture covers the run alone, and the text is copied out before it ends.
            // Searching and reporting, which handle the secrets as text, stay outside it.
            TraceCapture capture(kAllTraceFlags);
            c.run(&row);
            text = capture.Text();
        }
        // With no secrets the search would pass without proving anything. This must stay ahead of
        // the line that adds the plaintext, after which the list is never empty.
        ASSERT_FALSE(row.secrets.empty());
        // The capture is live: the functions did trace.
        EXPECT_NE(std::string::npos, text.find("-->")) << text;
        // The plaintext is common to the rows, so it is added here. The row with five keys and IVs
        // then makes 6 secrets in 4 forms, 24 searches.
        row.secrets.push_back(plain);
        for (const Bytes& secret : row.secrets)
            for (const std::string& form : TextForms(secret))
                EXPECT_EQ(std::string::npos, text.find(form))
                    << "secret " << Hex(secret) << " as \"" << form << "\" in:\n"
                    << text;
    }
}

} // namespace
