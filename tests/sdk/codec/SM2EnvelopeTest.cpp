/*
 * Tests CMS envelopes for SM2 recipients, in memory and as files: the content is encrypted with
 * SM4-CBC under a session key, and that key is encrypted to the public key in the recipient's
 * certificate. The tests take an envelope apart with the toolkit's decoder, recover the session
 * key with OpenSSL, then decrypt the content with the toolkit's SM4, so the key step is judged by
 * a second implementation. Before that, the conversion between raw SM2 ciphertext and its DER form
 * is checked by itself. Output buffers belong to the caller and go into an Owned once a call has
 * returned.
 */
#include "DerBuilder.h"
#include "FormatsKeys.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/RSADataEncryption.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace formats_test;

namespace {

// After a failed decode only nResult is filled in and the other members stay empty, so look at it
// before using them.
struct EnvelopePieces {
    ErrorCode nResult = -2;
    Bytes keyID, encryptedKey, parameters, content;
    std::string keyAlgorithm, contentAlgorithm;
};

// Copies each piece out of the decoder's buffers, so the result stays valid after those are
// released on return.
EnvelopePieces Split(const Bytes& envelope)
{
    BYTE *pbyKeyID = nullptr, *pbyKey = nullptr, *pbyParams = nullptr, *pbyContent = nullptr;
    char *pszKeyAlg = nullptr, *pszContentAlg = nullptr;
    int nKeyID = 0, nKey = 0, nParams = 0, nContent = 0, nKeyAlg = 0, nContentAlg = 0;
    EnvelopePieces p;
    p.nResult =
        Decode_CMSEnvelopeData(envelope.data(), static_cast<int>(envelope.size()), &pbyKeyID,
                               &nKeyID, &pbyKey, &nKey, &pszKeyAlg, &nKeyAlg, &pszContentAlg,
                               &nContentAlg, &pbyParams, &nParams, &pbyContent, &nContent);
    // Taken over before the result is checked, so that a buffer handed out by a failing decode is
    // released too.
    Owned<BYTE> a(pbyKeyID), b(pbyKey), c(pbyParams), d(pbyContent);
    Owned<char> e(pszKeyAlg), f(pszContentAlg);
    if (p.nResult != VELM_OK) return p;
    p.keyID.assign(pbyKeyID, pbyKeyID + nKeyID);
    p.encryptedKey.assign(pbyKey, pbyKey + nKey);
    // The algorithm parameters may be missing: a null pointer then leaves the vector empty instead
    // of being used as a range.
    if (pbyParams != nullptr) p.parameters.assign(pbyParams, pbyParams + nParams);
    p.content.assign(pbyContent, pbyContent + nContent);
    p.keyAlgorithm = pszKeyAlg;
    p.contentAlgorithm = pszContentAlg;
    return p;
}

// Reads the key identifier straight from the certificate, which gives the envelope tests a value
// to compare with the recipient identifier the decoder returns.
Bytes SubjectKeyID(const std::string& cert)
{
    Bytes der = Fixture(cert);
    BYTE* pby = nullptr;
    int n = 0;
    EXPECT_EQ(VELM_OK, GetSubjectKeyIDFromCert(der.data(), static_cast<int>(der.size()), &pby, &n));
    Owned<BYTE> owned(pby);
    return Bytes(pby, pby + n);
}

TEST(SM2Cipher, EncodesTheRawCiphertext)
{
    // C2 of 16 octets (a session key), C3 of 32; x1 and y1 vary.
    const std::string c2 = Times(16, "33"), c3 = Times(32, "44");
    // The raw form is x1, y1, C2, C3, while the DER form is a SEQUENCE of INTEGER x1, INTEGER y1,
    // OCTET STRING C3 and OCTET STRING C2, so the two last parts change places. Without extra
    // octets the body takes 34 + 34 + 34 + 18 = 120 octets, length 78 in hex. Each coordinate
    // whose top bit is set gains a 00 to stay positive, giving 79 or 7A. Leading zeros of a
    // coordinate are kept, not shortened to the minimal INTEGER.
    const struct Case {
        const char* name;
        std::string x1, y1, expected;
    } cases[] = {
        {"x1 beginning with 00 stays 32 octets", "00" + Times(31, "11"), Times(32, "22"),
         "3078"
         "0220"
         "00" +
             Times(31, "11") + "0220" + Times(32, "22") + "0420" + c3 + "0410" + c2},
        {"x1 of 0x80 or more gets a 00", "80" + Times(31, "11"), "0000" + Times(30, "22"),
         "3079"
         "0221"
         "0080" +
             Times(31, "11") +
             "0220"
             "0000" +
             Times(30, "22") + "0420" + c3 + "0410" + c2},
        {"both coordinates with a 00", Times(32, "FF"), "81" + Times(31, "00"),
         "307A"
         "0221"
         "00" +
             Times(32, "FF") +
             "0221"
             "0081" +
             Times(31, "00") + "0420" + c3 + "0410" + c2},
        {"all-zero coordinate", Times(32, "00"), "7F" + Times(31, "FF"),
         "3078"
         "0220" +
             Times(32, "00") +
             "0220"
             "7F" +
             Times(31, "FF") + "0420" + c3 + "0410" + c2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes raw = FromHex(c.x1 + c.y1 + c2 + c3);
        // 32 + 32 for the point, 16 for C2 and 32 for C3.
        ASSERT_EQ(112u, raw.size());
        BYTE* pbyDER = nullptr;
        int nDER = 0;
        ASSERT_EQ(VELM_OK, Encode_SM2Cipher(raw.data(), 112, &pbyDER, &nDER));
        Owned<BYTE> der(pbyDER);
        EXPECT_EQ(Hex(FromHex(c.expected)), Hex(pbyDER, static_cast<size_t>(nDER)));
        // The way back has to drop an added 00, keep a 00 that belongs to the coordinate, and
        // restore the order C2, C3.
        BYTE* pbyBack = nullptr;
        int nBack = 0;
        ASSERT_EQ(VELM_OK, Decode_SM2Cipher(pbyDER, nDER, &pbyBack, &nBack));
        Owned<BYTE> back(pbyBack);
        EXPECT_EQ(Hex(raw), Hex(pbyBack, static_cast<size_t>(nBack)));
    }
    // 96 octets are just x1, y1 and C3, which leaves nothing for C2, so the input is refused and
    // no buffer is handed out.
    Bytes raw96 = Pattern(96);
    BYTE* pbyDER = nullptr;
    int nDER = 0;
    EXPECT_EQ(87, Encode_SM2Cipher(raw96.data(), 96, &pbyDER, &nDER));
    EXPECT_EQ(nullptr, pbyDER);
}

TEST(SM2Encrypt, SessionKeyDecryptsWithOpenSSL)
{
    Bytes cert = Fixture("sm2-cert.der");
    BYTE *pbyX = nullptr, *pbyY = nullptr;
    int nX = 0, nY = 0;
    ASSERT_EQ(VELM_OK, GetPublicKeyXYFromSM2Cert(cert.data(), static_cast<int>(cert.size()), &pbyX,
                                                 &nX, &pbyY, &nY));
    Owned<BYTE> x(pbyX), y(pbyY);
    // A 16-octet key gives 64 + 16 + 32 = 112 raw octets, the size checked below.
    Bytes sessionKey = Pattern(16, 21);
    BYTE* pbyRaw = nullptr;
    int nRaw = 0;
    ASSERT_EQ(VELM_OK, SM2_Encrypt(sessionKey.data(), pbyX, nX, pbyY, nY, &pbyRaw, &nRaw));
    Owned<BYTE> raw(pbyRaw);
    ASSERT_EQ(112, nRaw);
    BYTE* pbyDER = nullptr;
    int nDER = 0;
    ASSERT_EQ(VELM_OK, Encode_SM2Cipher(pbyRaw, nRaw, &pbyDER, &nDER));
    Owned<BYTE> der(pbyDER);
    EXPECT_EQ(Hex(sessionKey), Hex(OpenSSLDecryptKey(Bytes(pbyDER, pbyDER + nDER))));
    // Two octets of SEQUENCE header and a body of 120 to 122, depending on how many of the two
    // coordinates need a leading 00.
    EXPECT_GE(nDER, 122);
    EXPECT_LE(nDER, 124);

    // About one ciphertext in 256 has an x1 beginning with 00: OpenSSL reads its 32-octet form.
    Bytes leadingZero;
    // Each encryption draws a new random point, so repeating it finds the rare case. With a chance
    // of 1 in 256 per try, 8192 tries expect about 32 hits, and missing them all has a probability
    // of roughly e^-32.
    for (int i = 0; i < 8192 && leadingZero.empty(); ++i) {
        BYTE* pbyTry = nullptr;
        int nTry = 0;
        ASSERT_EQ(VELM_OK, SM2_Encrypt(sessionKey.data(), pbyX, nX, pbyY, nY, &pbyTry, &nTry));
        Owned<BYTE> tried(pbyTry);
        if (pbyTry[0] != 0) continue;
        BYTE* pbyTryDER = nullptr;
        int nTryDER = 0;
        ASSERT_EQ(VELM_OK, Encode_SM2Cipher(pbyTry, nTry, &pbyTryDER, &nTryDER));
        Owned<BYTE> triedDER(pbyTryDER);
        leadingZero.assign(pbyTryDER, pbyTryDER + nTryDER);
    }
    ASSERT_FALSE(leadingZero.empty());
    // INTEGER, 32 octets, the zero kept.
    EXPECT_EQ("022000", Hex(Bytes(leadingZero.begin() + 2, leadingZero.begin() + 5)));
    EXPECT_EQ(Hex(sessionKey), Hex(OpenSSLDecryptKey(leadingZero)));

    // Points that are no SM2 public key are refused.
    Bytes p256 = Fixture("p256-cert.der");
    // Reading the coordinates of a P-256 key succeeds, so the refusal has to come from
    // SM2_Encrypt, which must notice that the point is not on its curve.
    BYTE *pbyPX = nullptr, *pbyPY = nullptr;
    ASSERT_EQ(VELM_OK, GetPublicKeyXYFromSM2Cert(p256.data(), static_cast<int>(p256.size()), &pbyPX,
                                                 &nX, &pbyPY, &nY));
    Owned<BYTE> px(pbyPX), py(pbyPY);
    // The earlier buffer is still held by raw. Clearing the pointer lets the last check show that
    // neither refused call handed out a buffer.
    pbyRaw = nullptr;
    EXPECT_EQ(-1, SM2_Encrypt(sessionKey.data(), pbyPX, 32, pbyPY, 32, &pbyRaw, &nRaw));
    // Flipping the lowest bit of x while y stays the same takes the recipient's own point off the
    // curve.
    Bytes offCurve(pbyX, pbyX + 32);
    offCurve[31] ^= 1;
    EXPECT_EQ(-1, SM2_Encrypt(sessionKey.data(), offCurve.data(), 32, pbyY, 32, &pbyRaw, &nRaw));
    EXPECT_EQ(nullptr, pbyRaw);
}

TEST(SM2Envelope, DataRoundTripsThroughOpenSSLAndTheDecoder)
{
    Bytes cert = Fixture("sm2-cert.pem"); // PEM and DER are both accepted
    for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{1000}}) {
        SCOPED_TRACE(n);
        Bytes data = Pattern(n, static_cast<unsigned>(n));
        BYTE* pbyEnvelope = nullptr;
        int nEnvelope = 0;
        ASSERT_EQ(VELM_OK, EncryptDataToDerCMSEnvelope(data.data(), static_cast<int>(n),
                                                       cert.data(), static_cast<int>(cert.size()),
                                                       &pbyEnvelope, &nEnvelope));
        Owned<BYTE> owned(pbyEnvelope);
        Bytes envelope(pbyEnvelope, pbyEnvelope + nEnvelope);
        EnvelopePieces p = Split(envelope);
        ASSERT_EQ(VELM_OK, p.nResult);
        EXPECT_EQ("1.2.156.10197.1.301.3", p.keyAlgorithm);
        EXPECT_EQ("1.2.156.10197.1.104", p.contentAlgorithm);
        EXPECT_EQ(Hex(SubjectKeyID("sm2-cert.der")), Hex(p.keyID));
        // Padding adds 1 to 16 octets, so a full last block gains a whole block: 15 gives 16, 16
        // gives 32 and 1000 gives 1008.
        EXPECT_EQ((n / 16 + 1) * 16, p.content.size());
        ASSERT_EQ(16u, p.parameters.size());

        // The layout, octet for octet, around the random parts.
        Bytes expected = Tlv(
            0x30,
            Cat({Tlv(0x06, kOidSM2EnvelopedData),
                 Tlv(0xA0,
                     Tlv(0x30, Cat({Tlv(0x02, {0x02}),
                                    Tlv(0x31, Tlv(0x30, Cat({Tlv(0x02, {0x02}), Tlv(0x80, p.keyID),
                                                             AlgorithmIdentifier(kOidSM2Encryption),
                                                             Tlv(0x04, p.encryptedKey)}))),
                                    Tlv(0x30, Cat({Tlv(0x06, kOidSM2Data),
                                                   Tlv(0x30, Cat({Tlv(0x06, kOidSM4),
                                                                  Tlv(0x04, p.parameters)})),
                                                   Tlv(0x80, p.content)}))})))}));
        // The expected envelope is rebuilt from the decoded pieces. Equality therefore shows both
        // that the decoder lost nothing and that the encoder wrote no further fields.
        EXPECT_EQ(Hex(expected), Hex(envelope));

        // The key comes back from OpenSSL with the recipient's private key; the parameters taken
        // from the envelope then serve as the IV for the content.
        Bytes sessionKey = OpenSSLDecryptKey(p.encryptedKey);
        ASSERT_EQ(16u, sessionKey.size());
        BYTE* pbyPlain = nullptr;
        int nPlain = 0;
        ASSERT_EQ(VELM_OK,
                  SM4_Decrypt_CBC(p.parameters.data(), 16, sessionKey.data(), 16, p.content.data(),
                                  static_cast<int>(p.content.size()), &pbyPlain, &nPlain));
        Owned<BYTE> plain(pbyPlain);
        EXPECT_EQ(Hex(data), Hex(pbyPlain, static_cast<size_t>(nPlain)));
    }
    // The Base64 variant only has to decode to an envelope that parses, since the loop above has
    // already checked the layout.
    Bytes data = Pattern(10);
    char* pszText = nullptr;
    int nText = 0;
    ASSERT_EQ(VELM_OK,
              EncryptDataToBase64CMSEnvelope(data.data(), 10, cert.data(),
                                             static_cast<int>(cert.size()), &pszText, &nText));
    Owned<char> text(pszText);
    BYTE* pbyDER = nullptr;
    int nDER = 0;
    ASSERT_EQ(VELM_OK, Base64Utility::Base64DecodeEx(&pbyDER, &nDER, pszText, nText));
    Owned<BYTE> der(pbyDER);
    EXPECT_EQ(VELM_OK, Split(Bytes(pbyDER, pbyDER + nDER)).nResult);
}

TEST(SM2Envelope, RefusesRecipientsAndData)
{
    Bytes data = Pattern(10);
    // The last row pairs a certificate that works elsewhere with a length of 0, so its 87 is about
    // the data and not the recipient.
    struct Case {
        const char* cert;
        size_t cbData;
        ErrorCode nExpected;
    } cases[] = {
        {"sm2-sign-only.der", 10, VELM_E_INVALID_KEY_USAGE}, // checked before anything is drawn
        {"rsa-no-key-usage.der", 10, VELM_E_INVALID_KEY_USAGE},
        {"rsa-no-skid.der", 10, -1},
        {"rsa-cert.der", 10, -1},
        {"p256-cert.der", 10, -1},
        {"sm2-cert.der", 0, 87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        Bytes cert = Fixture(c.cert);
        BYTE* pbyEnvelope = nullptr;
        int nEnvelope = 0;
        // The data pointer is valid in each row and only the length varies, so it is the length of
        // 0 that is refused, not a null pointer.
        EXPECT_EQ(c.nExpected, EncryptDataToDerCMSEnvelope(
                                   data.data(), static_cast<int>(c.cbData), cert.data(),
                                   static_cast<int>(cert.size()), &pbyEnvelope, &nEnvelope));
        EXPECT_EQ(nullptr, pbyEnvelope);
    }
}

// Encrypts a file into an envelope file and opens it again with OpenSSL's SM2 for the key and
// the toolkit's streaming content decryption.
TEST(SM2Envelope, FileRoundTripAcrossBlockBoundaries)
{
    TempDir dir;
    Bytes cert = Fixture("sm2-cert.der");
    std::string src = dir.Path() + "/src", env = dir.Path() + "/env", back = dir.Path() + "/back";
    // The sizes sit around 16384 and 4 MiB, where reading in blocks is most likely to lose or
    // repeat something. Padding moves the ciphertext across such a limit as well: 16383 gives
    // 16384 octets, and 16384 gives 16400.
    for (size_t n : {size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{4u << 20},
                     size_t{(4u << 20) + 1}}) {
        SCOPED_TRACE(n);
        Bytes data = Pattern(n, static_cast<unsigned>(n + 3));
        WriteFileBytes(src, data);
        // Removes the envelope of the previous pass, so what is decoded below can only come from
        // this one.
        std::filesystem::remove(env);
        {
            // The inner scope ends both file objects before openssl and the decoder open the
            // result.
            FilePtr in = Open(src, "rb");
            CNewOutputFile out;
            ASSERT_EQ(VELM_OK, out.Create(env.c_str()));
            ASSERT_EQ(VELM_OK,
                      EncryptFileToDerCMSEnvelope(cert.data(), static_cast<int>(cert.size()),
                                                  in.get(), out.Stream()));
            // Commit comes after the encryption has succeeded and the whole envelope has gone to
            // the stream.
            ASSERT_EQ(VELM_OK, out.Commit());
        }
        EXPECT_EQ(0, RunOpenSSL("asn1parse -inform DER -in " + env)); // one complete DER value

        FilePtr envelope = Open(env, "rb");
        BYTE *pbyKey = nullptr, *pbyParams = nullptr;
        int nKey = 0, nParams = 0;
        NodeEx* pContent = nullptr;
        // Pieces that are not wanted are passed as null. The content is not loaded: the node
        // records its offset and length in the file, so the envelope handle must stay open until
        // the decryption is done.
        ASSERT_EQ(VELM_OK, Decode_CMSEnvelopeFile(envelope.get(), nullptr, nullptr, &pbyKey, &nKey,
                                                  nullptr, nullptr, nullptr, nullptr, &pbyParams,
                                                  &nParams, &pContent));
        Owned<BYTE> key(pbyKey), params(pbyParams);
        std::unique_ptr<NodeEx> content(pContent);
        EXPECT_EQ((n / 16 + 1) * 16, content->nValueLength);
        // The content is the last element, so its end must coincide with the end of the file;
        // stray octets after it would show up here.
        EXPECT_EQ(ReadFileBytes(env).size(), content->ullValueOffset + content->nValueLength);
        Bytes sessionKey = OpenSSLDecryptKey(Bytes(pbyKey, pbyKey + nKey));
        ASSERT_EQ(16u, sessionKey.size());
        FilePtr out = Open(back, "wb");
        ASSERT_EQ(VELM_OK, DecryptFileEnvelopeContent(pbyParams, nParams, sessionKey.data(), 16,
                                                      envelope.get(), content.get(), out.get()));
        // Closing the stream flushes it; comparing earlier could miss the last buffered bytes.
        out.reset();
        EXPECT_TRUE(data == ReadFileBytes(back));
    }
    // An empty source file is refused with 87, the same code as in-memory data of length 0.
    std::filesystem::remove(env);
    WriteFileBytes(src, {});
    FilePtr in = Open(src, "rb");
    FilePtr out = Open(env, "wb");
    EXPECT_EQ(87, EncryptFileToDerCMSEnvelope(cert.data(), static_cast<int>(cert.size()), in.get(),
                                              out.get()));
}

// Envelope files whose content is split into pieces, damaged or cut.
TEST(SM2Envelope, ContentDecryptionOfPiecesAndFailures)
{
    TempDir dir;
    // 40000 octets are 2500 full blocks, so padding brings the ciphertext to 40016.
    Bytes key = Pattern(16, 1), iv = Pattern(16, 2), data = Pattern(40000, 3);
    BYTE* pbyCipher = nullptr;
    int nCipher = 0;
    ASSERT_EQ(VELM_OK, SM4_Encrypt_CBC(iv.data(), key.data(), data.data(),
                                       static_cast<int>(data.size()), &pbyCipher, &nCipher));
    Owned<BYTE> owned(pbyCipher);
    Bytes cipher(pbyCipher, pbyCipher + nCipher);
    // Wraps the given content element in an otherwise fixed envelope. The recipient identifier {1,
    // 2} and the encrypted key {9} are placeholders: the tests hand the session key to the
    // decryption directly, so nobody has to open them.
    auto envelope = [&](const Bytes& encryptedContent) {
        return Tlv(
            0x30,
            Cat({Tlv(0x06, kOidSM2EnvelopedData),
                 Tlv(0xA0,
                     Tlv(0x30,
                         Cat({Tlv(0x02, {0x02}),
                              Tlv(0x31, Tlv(0x30, Cat({Tlv(0x02, {0x02}), Tlv(0x80, {1, 2}),
                                                       AlgorithmIdentifier(kOidSM2Encryption),
                                                       Tlv(0x04, {9})}))),
                              Tlv(0x30, Cat({Tlv(0x06, kOidSM2Data),
                                             Tlv(0x30, Cat({Tlv(0x06, kOidSM4), Tlv(0x04, iv)})),
                                             encryptedContent}))})))}));
    };
    Bytes whole = envelope(Tlv(0x80, cipher));
    // The constructed form A0 holds two OCTET STRINGs. The first has 1000 octets, which is 62
    // blocks and 8 octets more, so one cipher block straddles the border and the decryption must
    // carry its first half over to the next piece.
    Bytes pieces =
        envelope(Tlv(0xA0, Cat({Tlv(0x04, Bytes(cipher.begin(), cipher.begin() + 1000)),
                                Tlv(0x04, Bytes(cipher.begin() + 1000, cipher.end()))})));
    Bytes wrongIV = iv;
    wrongIV[0] ^= 1;
    Bytes wrongKey = Pattern(16, 77);
    // CBC has no integrity check, so a wrong key can only show up as bad padding at the end of the
    // content. Key and data are fixed patterns, so that outcome is the same on each run. The cbIV
    // member shortens the length passed in while the IV buffer keeps its 16 octets.
    struct Case {
        const char* name;
        Bytes file;
        Bytes key;
        size_t cbIV;
        ErrorCode nExpected;
    } cases[] = {
        {"one piece", whole, key, 16, VELM_OK},
        {"two pieces in order", pieces, key, 16, VELM_OK},
        {"wrong key", whole, wrongKey, 16, -1},
        {"8-octet IV", whole, key, 8, 87},
        {"15-octet key", whole, Bytes(key.begin(), key.end() - 1), 16, 87},
    };
    std::string path = dir.Path() + "/env", out = dir.Path() + "/out";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(path, c.file);
        FilePtr fp = Open(path, "rb");
        NodeEx* pContent = nullptr;
        ASSERT_EQ(VELM_OK,
                  Decode_CMSEnvelopeFile(fp.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, &pContent));
        std::unique_ptr<NodeEx> content(pContent);
        // Opening with "wb" empties the output of the previous case, so leftover plaintext cannot
        // be mistaken for this one's result.
        FilePtr target = Open(out, "wb");
        EXPECT_EQ(c.nExpected,
                  DecryptFileEnvelopeContent(iv.data(), static_cast<int>(c.cbIV), c.key.data(),
                                             static_cast<int>(c.key.size()), fp.get(),
                                             content.get(), target.get()));
        target.reset();
        // A failure must leave the output empty, even with the wrong key, where the fault appears
        // only in the last block after the others have been decrypted.
        EXPECT_TRUE((c.nExpected == VELM_OK ? data : Bytes{}) == ReadFileBytes(out));
    }

    // The file shrinks after it was parsed: a read that yields nothing ends the decryption.
    WriteFileBytes(path, whole);
    FilePtr fp = Open(path, "rb");
    NodeEx* pContent = nullptr;
    ASSERT_EQ(VELM_OK,
              Decode_CMSEnvelopeFile(fp.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, &pContent));
    std::unique_ptr<NodeEx> content(pContent);
    // The ciphertext ends the file, so the cut removes its last 20000 octets and leaves 40016 -
    // 20000 = 20016. The node still holds the old length, which makes the decryption ask for more
    // than there is.
    ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(whole.size() - 20000)));
    FilePtr target = Open(out, "wb");
    EXPECT_EQ(CODEC_E_READ_FAULT,
              DecryptFileEnvelopeContent(iv.data(), 16, key.data(), 16, fp.get(), content.get(),
                                         target.get()));
    target.reset();
    // Nothing may remain in the output although the first 20016 octets of ciphertext could still
    // be read.
    EXPECT_EQ(0u, ReadFileBytes(out).size());
}

} // namespace
