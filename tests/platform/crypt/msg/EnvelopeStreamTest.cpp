// Envelopes made and opened by the streaming engine: round trips split at random points and
// across the block and piece boundaries, the encoded form, recipients, and the bounds on
// memory.
#include "platform/core/LastError.h"
#include "tests/platform/crypt/msg/CmsTestSupport.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace {

constexpr size_t kMiB = 1u << 20;

// Supplies two identities with private keys, since here Bob opens envelopes too. The tests work on
// the engine's classes directly, without certificate stores.
class EnvelopeStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_alice.cert && m_alice.key);
        ASSERT_TRUE(m_bob.cert && m_bob.key);
    }
    // Returns a fresh list on each call, because MakeEnvelope and the encode info take the
    // recipients over.
    std::vector<CmsKeyTransRecipient> To(const TestIdentity& who, DWORD dwIdChoice)
    {
        std::vector<CmsKeyTransRecipient> v;
        v.push_back(who.Recipient(dwIdChoice));
        return v;
    }
    TestIdentity m_alice{"alice"};
    TestIdentity m_bob{"bob"};
};

TEST_F(EnvelopeStream, RoundTripsSplitAnywhere)
{
    // Each row sits on an edge. With a block cipher the padding matters: 8 bytes of plaintext fill
    // one DES block and grow to 16 bytes, and kMiB - 1 bytes are padded to exactly 1 MiB. RC4 adds
    // no padding, so its empty plaintext has no ciphertext at all.
    struct Row {
        const char* oid;
        size_t cbPlain;
        DWORD dwIdChoice;
        DecryptAt when;
        size_t cbPieceAverage; // of the opening side
    } rows[] = {
        {CMS_OID_DES_EDE3_CBC, 0, CMS_RECIPIENT_ID_KEY_IDENTIFIER, DecryptAt::AfterUpdate, 7},
        {CMS_OID_RC4, 0, CMS_RECIPIENT_ID_KEY_IDENTIFIER, DecryptAt::AfterFinal, 7},
        {CMS_OID_DES_EDE3_CBC, 1, CMS_RECIPIENT_ID_ISSUER_SERIAL, DecryptAt::HeaderObserver, 1},
        {CMS_OID_DES_EDE3_CBC, 8, CMS_RECIPIENT_ID_KEY_IDENTIFIER, DecryptAt::AfterUpdate, 3},
        {CMS_OID_RC4, 1000, CMS_RECIPIENT_ID_ISSUER_SERIAL, DecryptAt::AfterUpdate, 1},
        {CMS_OID_AES256_CBC, 4097, CMS_RECIPIENT_ID_KEY_IDENTIFIER, DecryptAt::AfterFinal, 500},
        // Around the engine's 1 MiB pieces.
        {CMS_OID_DES_EDE3_CBC, kMiB - 1, CMS_RECIPIENT_ID_KEY_IDENTIFIER, DecryptAt::AfterUpdate,
         64 * 1024},
        {CMS_OID_DES_EDE3_CBC, kMiB, CMS_RECIPIENT_ID_KEY_IDENTIFIER, DecryptAt::HeaderObserver,
         kMiB},
        {CMS_OID_RC4, kMiB + 9, CMS_RECIPIENT_ID_KEY_IDENTIFIER, DecryptAt::AfterUpdate, 300000},
        // Around the 4 MiB blocks of the file envelopes.
        {CMS_OID_DES_EDE3_CBC, ENVELOPE_FILE_BLOCK_SIZE, CMS_RECIPIENT_ID_KEY_IDENTIFIER,
         DecryptAt::AfterUpdate, ENVELOPE_FILE_BLOCK_SIZE},
        {CMS_OID_RC4, ENVELOPE_FILE_BLOCK_SIZE + 1, CMS_RECIPIENT_ID_ISSUER_SERIAL,
         DecryptAt::AfterUpdate, ENVELOPE_FILE_BLOCK_SIZE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.oid) + " " + std::to_string(row.cbPlain) + " bytes");
        // The size doubles as the seed, so a failing row can be repeated with the same bytes.
        const Bytes plain = RandomBytes(row.cbPlain, static_cast<unsigned>(row.cbPlain));
        Bytes envelope;
        ASSERT_EQ(MakeEnvelope(plain, row.oid, To(m_alice, row.dwIdChoice), &envelope), S_OK);
        // Two seeds cut the same envelope at different places. With an average of 1 the pieces are
        // 0 to 2 bytes long, so tags, lengths and values get split in the middle.
        for (unsigned seed = 1; seed <= 2; ++seed) {
            SCOPED_TRACE(seed);
            const OpenResult r =
                OpenEnvelope(envelope, m_alice,
                             RandomPieces(envelope.size(), row.cbPieceAverage, seed), row.when);
            ASSERT_EQ(r.hr, S_OK);
            EXPECT_TRUE(r.plain == plain);
            // The random pieces already cover the whole envelope, so the update marked final is
            // empty. The sink must still see exactly one final call, with nothing after it.
            EXPECT_EQ(r.sink.cFinalCalls, 1u);
            EXPECT_FALSE(r.sink.fDataAfterFinal);
        }
    }
}

TEST_F(EnvelopeStream, WritesIndefiniteLengthBerWithRecipientsInOrder)
{
    const Bytes plain = RandomBytes(3000, 7);
    std::vector<CmsKeyTransRecipient> recipients = To(m_alice, CMS_RECIPIENT_ID_KEY_IDENTIFIER);
    recipients.push_back(m_bob.Recipient(CMS_RECIPIENT_ID_KEY_IDENTIFIER));
    Bytes envelope;
    ASSERT_EQ(MakeEnvelope(plain, CMS_OID_DES_EDE3_CBC, std::move(recipients), &envelope), S_OK);

    // ContentInfo, [0], EnvelopedData version 2 (key identifiers), indefinite all the way.
    const Bytes head = {0x30, 0x80, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01,
                        0x07, 0x03, 0xA0, 0x80, 0x30, 0x80, 0x02, 0x01, 0x02, 0x31};
    // Keeps the two comparisons below inside the buffer: the head has 21 bytes and the tail 10, so
    // the envelope must be longer than 31.
    ASSERT_GT(envelope.size(), head.size() + 10);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), envelope.begin()));
    // Each indefinite length is closed by two zero bytes. Five nested levels end here:
    // ContentInfo, its [0], EnvelopedData, EncryptedContentInfo and the encrypted content, which
    // makes ten.
    EXPECT_TRUE(std::all_of(envelope.end() - 10, envelope.end(), [](BYTE b) { return b == 0; }));

    // OpenSSL reads two key-transport entries named by key identifier, Alice's first.
    const unsigned char* p = envelope.data();
    // The parser advances the pointer it is given, so it gets a copy and not the vector's own
    // pointer.
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(envelope.size()));
    ASSERT_NE(cms, nullptr);
    STACK_OF(CMS_RecipientInfo)* ris = CMS_get0_RecipientInfos(cms);
    ASSERT_EQ(sk_CMS_RecipientInfo_num(ris), 2);
    const TestIdentity* people[] = {&m_alice, &m_bob};
    for (int i = 0; i < 2; ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(ris, i);
        EXPECT_EQ(CMS_RecipientInfo_type(ri), CMS_RECIPINFO_TRANS);
        ASN1_OCTET_STRING* keyid = nullptr;
        // The functions with get0 in their name lend pointers into cms, so nothing is freed on its
        // own and the comparison must come before CMS_ContentInfo_free.
        ASSERT_EQ(CMS_RecipientInfo_ktri_get0_signer_id(ri, &keyid, nullptr, nullptr), 1);
        ASSERT_NE(keyid, nullptr);
        EXPECT_EQ(ASN1_OCTET_STRING_cmp(keyid, X509_get0_subject_key_id(people[i]->cert.get())), 0);
    }
    CMS_ContentInfo_free(cms);

    // The recipient whose entry comes second opens with index 1.
    const OpenResult r = OpenEnvelope(envelope, m_bob, {}, DecryptAt::AfterFinal);
    // The empty piece list makes the whole envelope one final update, after which Bob's key is
    // applied to the entry that names him.
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_TRUE(r.plain == plain);
}

TEST_F(EnvelopeStream, KnownLengthsGiveDer)
{
    const Bytes plain = RandomBytes(5000, 3);
    // Streamed with the length given in advance, and kept in memory without a stream record.
    Bytes streamed;
    // 5000 bytes in updates of 1000 make five updates, the fifth marked final; their sum has to
    // equal the length announced in advance.
    ASSERT_EQ(MakeEnvelope(plain, CMS_OID_DES_EDE3_CBC, To(m_bob, CMS_RECIPIENT_ID_ISSUER_SERIAL),
                           &streamed, static_cast<DWORD>(plain.size()), 1000),
              S_OK);
    CmsEnvelopeEncodeInfo info;
    info.recipients = To(m_bob, CMS_RECIPIENT_ID_ISSUER_SERIAL);
    std::unique_ptr<CEnvelopeStreamEncoder> encoder;
    // Without a stream record the encoder keeps its output for GetContent, which has nothing to
    // give until the final update has been made.
    ASSERT_EQ(CEnvelopeStreamEncoder::Create(info, nullptr, &encoder), S_OK);
    const BYTE* pb = nullptr;
    size_t cb = 0;
    EXPECT_EQ(encoder->GetContent(&pb, &cb), CRYPT_E_STREAM_MSG_NOT_READY);
    ASSERT_EQ(encoder->Update(plain.data(), 2000, FALSE), S_OK);
    ASSERT_EQ(encoder->Update(plain.data() + 2000, 3000, TRUE), S_OK);
    ASSERT_EQ(encoder->GetContent(&pb, &cb), S_OK);
    // Copied because the pointer leads into memory of the encoder, and because pb and cb are used
    // again for the decoder at the end of the test.
    const Bytes kept(pb, pb + cb);

    // Both ways of knowing the length must give DER, though the two envelopes differ in bytes
    // since each has its own content key. In the check below, offset 23 is 4 bytes of outer
    // header, 11 of OID, and twice 4 for the two headers after it.
    for (const Bytes* der : std::vector<const Bytes*>{&streamed, &kept}) {
        // OpenSSL's DER encoder gives back the same bytes; version 0 for issuer and serial.
        const unsigned char* p = der->data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der->size()));
        ASSERT_NE(cms, nullptr);
        unsigned char* out = nullptr;
        const int cbOut = i2d_CMS_ContentInfo(cms, &out);
        ASSERT_GT(cbOut, 0);
        // DER allows a single encoding of a value, so if reading and writing again changes a byte,
        // the input was not DER.
        EXPECT_TRUE(Bytes(out, out + cbOut) == *der);
        OPENSSL_free(out);
        CMS_ContentInfo_free(cms);
        // 30 82 xx xx, the OID, A0 82 xx xx, 30 82 xx xx, then version 0.
        EXPECT_TRUE(Bytes(der->begin() + 23, der->begin() + 26) == (Bytes{0x02, 0x01, 0x00}));

        const OpenResult r =
            OpenEnvelope(*der, m_bob, RandomPieces(der->size(), 100, 5), DecryptAt::HeaderObserver);
        ASSERT_EQ(r.hr, S_OK);
        EXPECT_TRUE(r.plain == plain);
    }
    // Bob's serial has its top bit set: the entry carries it with the leading zero byte.
    CEnvelopeStreamDecoder decoder(nullptr);
    // A decoder without a stream record takes the whole envelope first and keeps the plaintext for
    // GetContent after decryption.
    ASSERT_EQ(decoder.Update(kept.data(), static_cast<DWORD>(kept.size()), TRUE), S_OK);
    const CmsRecipientInfo* pInfo = nullptr;
    ASSERT_EQ(decoder.GetRecipient(0, &pInfo), S_OK);
    EXPECT_EQ(pInfo->dwVersion, CMSG_KEY_TRANS_PKCS_1_5_VERSION);
    // The engine holds the serial as the encoding has it, most significant byte first and with the
    // sign byte, unlike CERT_ID in the message functions, which runs the other way.
    EXPECT_EQ(pInfo->rid.serialNumber,
              (Bytes{0x00, 0x9C, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}));
    // Index 1 equals the recipient count and is out of range. pInfo is not used after this call.
    EXPECT_EQ(decoder.GetRecipient(1, &pInfo), CRYPT_E_INVALID_INDEX);
    CEvpContentKeyDecryptor key(m_bob.key.get());
    ASSERT_EQ(decoder.Decrypt(0, key), S_OK);
    ASSERT_EQ(decoder.GetContent(&pb, &cb), S_OK);
    EXPECT_TRUE(Bytes(pb, pb + cb) == plain);
}

TEST_F(EnvelopeStream, OutputLeavesInBoundedPiecesAsItIsMade)
{
    // More than one 4 MiB update, and 3 bytes past a 1 MiB boundary, so the last piece is a short
    // one.
    const Bytes plain = RandomBytes(5 * kMiB + 3, 11);
    StreamSink encoded;
    Bytes envelope;
    ASSERT_EQ(MakeEnvelope(plain, CMS_OID_RC4, To(m_alice, CMS_RECIPIENT_ID_KEY_IDENTIFIER),
                           &envelope, CMSG_INDEFINITE_LENGTH, ENVELOPE_FILE_BLOCK_SIZE, &encoded),
              S_OK);
    // An update of 4 MiB may not come out in one call: the engine has to hand it on in pieces, so
    // memory stays bounded however large the caller's blocks are.
    EXPECT_LE(encoded.cbLargestCall, 2 * kMiB);
    EXPECT_GE(encoded.cCalls, 5u);
    EXPECT_EQ(encoded.cFinalCalls, 1u);

    // A bound of 0 lets no ciphertext wait. That works only if the key is there before the first
    // content byte is handled, hence the decryption from the header observer inside the same
    // update.
    const OpenResult r = OpenEnvelope(envelope, m_alice, RandomPieces(envelope.size(), kMiB, 2),
                                      DecryptAt::HeaderObserver, 0);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_TRUE(r.plain == plain);
    EXPECT_LE(r.sink.cbLargestCall, kMiB + 16);
    // RC4 has no padding to check at the end, so each byte can leave as soon as it is decrypted. A
    // block cipher would have to keep its last block back until the final update.
    EXPECT_EQ(r.sink.cbBeforeFinal, plain.size()); // nothing held back for the final call
}

TEST_F(EnvelopeStream, CiphertextWaitsForDecryptionOnlyUpToTheBound)
{
    const Bytes plain = RandomBytes(kMiB, 5);
    Bytes envelope;
    ASSERT_EQ(MakeEnvelope(plain, CMS_OID_DES_EDE3_CBC,
                           To(m_alice, CMS_RECIPIENT_ID_KEY_IDENTIFIER), &envelope),
              S_OK);
    // The division rounds down, so one piece is added to cover the remainder: an envelope slightly
    // over 1 MiB gives 64 + 1 = 65 pieces. OpenEnvelope cuts the last one to what is left. In the
    // run that exceeds its bound, the failing update returns at once and DecryptFor is never
    // reached.
    const std::vector<size_t> pieces(envelope.size() / 16384 + 1, 16384);
    // Decrypting after the header's update keeps one piece waiting at most.
    EXPECT_EQ(OpenEnvelope(envelope, m_alice, pieces, DecryptAt::AfterUpdate, 16384).hr, S_OK);
    // Never decrypting fills the bound and fails.
    EXPECT_EQ(OpenEnvelope(envelope, m_alice, pieces, DecryptAt::AfterFinal, 64 * 1024).hr,
              CRYPT_E_NOT_DECRYPTED);
    // Without a bound the whole message may wait for a decryption after the final update.
    const OpenResult r = OpenEnvelope(envelope, m_alice, pieces, DecryptAt::AfterFinal, SIZE_MAX);
    // Decryption after the final update has to work through everything that waited and still
    // deliver the full plaintext.
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_TRUE(r.plain == plain);
}

TEST_F(EnvelopeStream, DecryptKeepsTheMessageOpenAfterAWrongKey)
{
    const Bytes plain = RandomBytes(100, 9);
    Bytes envelope;
    ASSERT_EQ(MakeEnvelope(plain, CMS_OID_DES_EDE3_CBC,
                           To(m_alice, CMS_RECIPIENT_ID_KEY_IDENTIFIER), &envelope),
              S_OK);
    StreamSink sink;
    const CMSG_STREAM_INFO stream = sink.Info();
    CEnvelopeStreamDecoder decoder(&stream);
    CEvpContentKeyDecryptor alice(m_alice.key.get());
    CEvpContentKeyDecryptor bob(m_bob.key.get());
    DWORD c = 0;
    // Before the header is read, neither the recipients nor a decryption are available; both calls
    // report this without harming the message, which goes on to accept input.
    EXPECT_EQ(decoder.GetRecipientCount(&c), CRYPT_E_STREAM_MSG_NOT_READY);
    EXPECT_EQ(decoder.Decrypt(0, alice), CRYPT_E_STREAM_MSG_NOT_READY);
    // 30 bytes end inside the header, so the update succeeds but the header is not ready.
    ASSERT_EQ(decoder.Update(envelope.data(), 30, FALSE), S_OK);
    EXPECT_FALSE(decoder.IsHeaderReady());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(decoder.Update(nullptr, 0, FALSE), S_OK); // empty updates change nothing
    ASSERT_EQ(decoder.Update(envelope.data() + 30, static_cast<DWORD>(envelope.size() - 30), TRUE),
              S_OK);
    // Header questions can be answered before any decryption, even after the final update.
    ASSERT_EQ(decoder.GetRecipientCount(&c), S_OK);
    EXPECT_EQ(c, 1u);
    const CmsAlgorithm* pAlgorithm = nullptr;
    ASSERT_EQ(decoder.GetContentEncryptionAlgorithm(&pAlgorithm), S_OK);
    EXPECT_EQ(pAlgorithm->oid, CMS_OID_DES_EDE3_CBC);
    const std::string* pInner = nullptr;
    ASSERT_EQ(decoder.GetInnerContentType(&pInner), S_OK);
    EXPECT_EQ(*pInner, CMS_OID_DATA);

    EXPECT_EQ(decoder.Decrypt(1, alice), CRYPT_E_INVALID_INDEX);
    // A wrong key must not use up the one decryption the message allows, and no plaintext may
    // reach the sink, so Alice can still open the same entry below.
    EXPECT_EQ(decoder.Decrypt(0, bob), NTE_BAD_DATA);
    EXPECT_TRUE(sink.data.empty());
    // The final update has already passed, so this call itself delivers the waiting content and
    // completes the message.
    ASSERT_EQ(decoder.Decrypt(0, alice), S_OK);
    EXPECT_TRUE(decoder.IsComplete());
    EXPECT_TRUE(sink.data == plain);
    EXPECT_EQ(decoder.Decrypt(0, alice), CRYPT_E_ALREADY_DECRYPTED);
    // After completion further input is an error, whatever it holds.
    EXPECT_EQ(decoder.Update(envelope.data(), 1, FALSE), CRYPT_E_MSG_ERROR);
}

TEST_F(EnvelopeStream, AFailingStreamFunctionEndsTheMessage)
{
    const Bytes plain = RandomBytes(100, 1);
    CmsEnvelopeEncodeInfo info;
    info.recipients = To(m_alice, CMS_RECIPIENT_ID_KEY_IDENTIFIER);
    StreamSink refusing;
    refusing.fResult = FALSE;
    const CMSG_STREAM_INFO stream = refusing.Info();
    std::unique_ptr<CEnvelopeStreamEncoder> encoder;
    ASSERT_EQ(CEnvelopeStreamEncoder::Create(info, &stream, &encoder), S_OK);
    // The first update already produces output, so the refusal shows up at once. The engine takes
    // the sink's last error as the reason and returns it as an HRESULT.
    EXPECT_EQ(encoder->Update(plain.data(), 100, FALSE), HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    // The failure stays with the message: a later update reports the same error.
    EXPECT_EQ(encoder->Update(plain.data(), 100, TRUE), HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));

    Bytes envelope;
    ASSERT_EQ(
        MakeEnvelope(plain, CMS_OID_RC4, To(m_alice, CMS_RECIPIENT_ID_KEY_IDENTIFIER), &envelope),
        S_OK);
    StreamSink sink;
    sink.fResult = FALSE;
    // ERROR_SUCCESS turned into an HRESULT would be S_OK, and the refusal would look like a
    // success. The engine has to answer E_ABORT instead.
    sink.dwErrorOnFalse = ERROR_SUCCESS; // no reason given
    const CMSG_STREAM_INFO out = sink.Info();
    CEnvelopeStreamDecoder decoder(&out);
    // Succeeds despite the refusing sink, because without a key no plaintext is made and the
    // stream function has nothing to refuse yet.
    ASSERT_EQ(decoder.Update(envelope.data(), static_cast<DWORD>(envelope.size()), TRUE), S_OK);
    CEvpContentKeyDecryptor alice(m_alice.key.get());
    EXPECT_EQ(decoder.Decrypt(0, alice), E_ABORT);
    // As with the encoder, the first error is kept and returned for later updates.
    EXPECT_EQ(decoder.Update(envelope.data(), 1, TRUE), E_ABORT);
}

TEST_F(EnvelopeStream, EncoderRefusesWhatItCannotWrite)
{
    EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(ec);
    CmsKeyTransRecipient notRsa = m_alice.Recipient(CMS_RECIPIENT_ID_KEY_IDENTIFIER);
    // Only the key is exchanged, the identifier remains valid, so NTE_BAD_KEY can come from
    // nothing but the key type.
    notRsa.pPublicKey = std::move(ec);
    CmsKeyTransRecipient badIssuer = m_alice.Recipient(CMS_RECIPIENT_ID_ISSUER_SERIAL);
    // One byte after the encoded Name: the field no longer holds exactly one Name and must be
    // refused before it gets into an envelope.
    badIssuer.rid.issuer.push_back(0);
    struct Row {
        const char* name;
        std::string oid;
        CmsKeyTransRecipient* pRecipient;
        HRESULT hr;
    } rows[] = {
        {"no recipient", CMS_OID_DES_EDE3_CBC, nullptr, E_INVALIDARG},
        {"not an RSA key", CMS_OID_DES_EDE3_CBC, &notRsa, NTE_BAD_KEY},
        {"issuer that is not one Name", CMS_OID_DES_EDE3_CBC, &badIssuer, E_INVALIDARG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CmsEnvelopeEncodeInfo info;
        info.contentEncryptionOid = row.oid;
        // The recipient is moved out of the variable the row points to, so each of them can serve
        // one row only. The null pointer leaves the recipient list empty.
        if (row.pRecipient != nullptr) info.recipients.push_back(std::move(*row.pRecipient));
        StreamSink sink;
        const CMSG_STREAM_INFO stream = sink.Info();
        std::unique_ptr<CEnvelopeStreamEncoder> encoder;
        EXPECT_EQ(CEnvelopeStreamEncoder::Create(info, &stream, &encoder), row.hr);
        // A failed Create must leave no half-made encoder behind for the caller to use.
        EXPECT_FALSE(encoder);
    }
    CmsEnvelopeEncodeInfo rc2;
    rc2.contentEncryptionOid = "1.2.840.113549.3.2";
    rc2.recipients = To(m_alice, CMS_RECIPIENT_ID_KEY_IDENTIFIER);
    std::unique_ptr<CEnvelopeStreamEncoder> encoder;
    // The algorithm is looked up in Create, so an unsupported one is reported before any plaintext
    // is taken.
    EXPECT_EQ(CEnvelopeStreamEncoder::Create(rc2, nullptr, &encoder), CRYPT_E_UNKNOWN_ALGO);

    // A certificate without subject key identifier cannot be named by one.
    const TestIdentity carol("carol");
    CmsKeyTransRecipient r;
    EXPECT_EQ(CmsRecipientFromCertificate(carol.cert.get(), CMS_RECIPIENT_ID_KEY_IDENTIFIER, &r),
              CRYPT_E_NOT_FOUND);
    // The same certificate can still be named by issuer and serial number, so the refusal above
    // concerns the kind of identifier and not the certificate.
    EXPECT_EQ(CmsRecipientFromCertificate(carol.cert.get(), CMS_RECIPIENT_ID_ISSUER_SERIAL, &r),
              S_OK);
    EXPECT_EQ(r.rid.serialNumber, (Bytes{0x0A, 0x0B, 0x0C}));

    // A stream of known length takes exactly that many bytes.
    const Bytes plain(10, 0x55);
    Bytes envelope;
    // Ten bytes against an announced 9 are too many, and against 11 below too few. The shortage
    // can be noticed only because the update is marked final.
    EXPECT_EQ(MakeEnvelope(plain, CMS_OID_RC4, To(m_alice, CMS_RECIPIENT_ID_KEY_IDENTIFIER),
                           &envelope, 9),
              CRYPT_E_MSG_ERROR);
    EXPECT_EQ(MakeEnvelope(plain, CMS_OID_RC4, To(m_alice, CMS_RECIPIENT_ID_KEY_IDENTIFIER),
                           &envelope, 11),
              CRYPT_E_MSG_ERROR);
}

// What FeedFileInBlocks handed on.
struct Blocks {
    std::vector<std::pair<DWORD, BOOL>> seen;
    // Keeps the sizes and final flags but not the bytes, and answers S_OK so that feeding
    // continues. The pointer is the Blocks object that the test passes along.
    static HRESULT Take(void* pv, const BYTE*, DWORD cb, BOOL fFinal)
    {
        static_cast<Blocks*>(pv)->seen.emplace_back(cb, fFinal);
        return S_OK;
    }
};

TEST(FeedFileInBlocks, MarksTheBlockThatReachesTheSizeFinal)
{
    TempDir dir;
    const std::string path = dir.Path() + "/plain";
    const DWORD kBlock = ENVELOPE_FILE_BLOCK_SIZE;
    // The final flag depends on reaching the stated size and not on reading an end of file. A file
    // of exactly one block therefore gives one final block with no empty one after it, and one
    // byte more gives a full block that is not final and a final block of 1.
    struct Row {
        size_t cbFile;
        std::vector<std::pair<DWORD, BOOL>> expected;
    } rows[] = {
        {0, {{0, TRUE}}}, // an empty file still closes the message
        {kBlock, {{kBlock, TRUE}}},
        {kBlock + 1, {{kBlock, FALSE}, {1, TRUE}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cbFile);
        // Writing to the same path truncates it, so nothing of the previous row's file remains.
        WriteFileBytes(path, Bytes(row.cbFile, 0x61));
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Blocks blocks;
        EXPECT_EQ(FeedFileInBlocks(fd, row.cbFile, kBlock, &Blocks::Take, &blocks), S_OK);
        close(fd);
        EXPECT_EQ(blocks.seen, row.expected);
    }
    // A file shorter than its size said (it shrank): the read that gives nothing fails.
    WriteFileBytes(path, Bytes(100, 0x61));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Blocks blocks;
    // The file has 100 bytes but 150 are announced. The first block of 64 is handed on as not
    // final; the second gathers the remaining 36, then a read gives nothing and the call fails.
    // Those 36 bytes are not handed on, so the receiver never sees a final block for an incomplete
    // file.
    EXPECT_EQ(FeedFileInBlocks(fd, 150, 64, &Blocks::Take, &blocks),
              HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    close(fd);
    EXPECT_EQ(blocks.seen, (std::vector<std::pair<DWORD, BOOL>>{{64, FALSE}}));
}

} // namespace
