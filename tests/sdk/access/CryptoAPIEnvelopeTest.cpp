// RSA envelopes through the crypt32 message functions: memory and file round trips, the
// openssl command line opening ours and we opening its, and refusals that leave no output.
// Alice's certificate and key are in MY (imported from PKCS#12); Bob's key is nowhere; Carol's
// certificate has no subject key identifier.
#include "sdk/access/CryptoAPIEnvelope.h"

#include "platform/core/LastError.h"
#include "platform/core/WinFile.h"
#include "sdk/access/CertificateQuery.h"
#include "tests/platform/crypt/CryptTestSupport.h"
#include "tests/platform/crypt/msg/CmsTestSupport.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/WideText.h"

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The certificate encoding sits in the low word and the message encoding in the high word, so the
// two can be combined in one value.
constexpr DWORD kEnvelopeEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const ErrorCode kFileExists = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);

// Does not follow links, so a dangling link counts as existing. A path that cannot be examined
// also counts as existing, since only a definite "not found" gives false.
bool Exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() !=
           std::filesystem::file_type::not_found;
}

// What an envelope says of itself: content encryption and recipient entries.
struct EnvelopeFacts {
    std::string contentOid;
    std::vector<Bytes> keyIds; // per entry; empty for an entry named by issuer and serial
};

// Decodes the envelope without any private key, as the algorithm and the recipient entries are not
// encrypted. Each step runs only if those before it succeeded, and the message is closed either
// way. Key identifiers are appended, so pFacts should start out empty.
bool ReadFacts(const Bytes& envelope, EnvelopeFacts* pFacts)
{
    StreamSink sink;
    CMSG_STREAM_INFO stream = sink.Info();
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEnvelopeEncoding, 0, 0, 0, nullptr, &stream);
    // The whole envelope goes in as one piece, and TRUE marks it as the last.
    bool ok = msg != nullptr &&
              CryptMsgUpdate(msg, envelope.data(), static_cast<DWORD>(envelope.size()), TRUE);
    DWORD cb = 0;
    // The first call only asks for the size; the second fills a buffer of that size.
    ok = ok && CryptMsgGetParam(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &cb);
    Bytes buffer(cb);
    ok = ok && CryptMsgGetParam(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, buffer.data(), &cb);
    // The identifier points into buffer, which the recipient loop reuses, so it is copied into a
    // string here.
    if (ok)
        pFacts->contentOid = reinterpret_cast<CRYPT_ALGORITHM_IDENTIFIER*>(buffer.data())->pszObjId;
    DWORD c = 0;
    // The size is both input and output and still holds that of the algorithm, so it is set again
    // for the counter.
    cb = sizeof(c);
    ok = ok && CryptMsgGetParam(msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &c, &cb);
    for (DWORD i = 0; ok && i < c; ++i) {
        ok = CryptMsgGetParam(msg, CMSG_CMS_RECIPIENT_INFO_PARAM, i, nullptr, &cb);
        buffer.assign(cb, 0);
        ok = ok && CryptMsgGetParam(msg, CMSG_CMS_RECIPIENT_INFO_PARAM, i, buffer.data(), &cb);
        if (!ok) break;
        // Reads the key transport member of the union directly, so this helper is for envelopes
        // whose recipients have RSA keys.
        const CERT_ID& id =
            reinterpret_cast<CMSG_CMS_RECIPIENT_INFO*>(buffer.data())->pKeyTrans->RecipientId;
        pFacts->keyIds.push_back(id.dwIdChoice == CERT_ID_KEY_IDENTIFIER
                                     ? Bytes(id.KeyId.pbData, id.KeyId.pbData + id.KeyId.cbData)
                                     : Bytes());
    }
    if (msg != nullptr) CryptMsgClose(msg);
    return ok;
}

class CryptoAPIEnvelope : public StateRootTest {
protected:
    // A failed ASSERT here ends the set-up and skips the test body, but TearDown still runs. That
    // is why the store handle starts as null and is checked before it is closed.
    void SetUp() override
    {
        StateRootTest::SetUp();
        ASSERT_TRUE(m_alice.cert && m_alice.key && m_bob.cert && m_carol.cert);
        m_my = ImportIntoMyStore(m_alice);
        ASSERT_NE(m_my, nullptr);
        m_stores = {m_my};
        m_aliceContext = CertContextOf(m_alice);
        m_bobContext = CertContextOf(m_bob);
        m_carolContext = CertContextOf(m_carol);
        ASSERT_TRUE(m_aliceContext && m_bobContext && m_carolContext);
    }
    void TearDown() override
    {
        // The store is closed before the base class takes down the state it was opened in.
        if (m_my != nullptr) CertCloseStore(m_my, 0);
        StateRootTest::TearDown();
    }
    // The files of a test lie beside the state root, where the path checks let them be.
    std::string File(const std::string& name) const { return m_files.Path() + "/" + name; }
    // Returns the key identifier in the order the getter gives it, or an empty value if there is
    // none. That matches how ReadFacts marks an entry without one, so compare only certificates
    // known to have an identifier.
    Bytes KeyIdOf(PCCERT_CONTEXT pCert) const
    {
        BYTE* pb = nullptr;
        DWORD cb = 0;
        if (GetCertSubjectKeyID(pCert, &pb, &cb) != VELM_OK) return {};
        Bytes id(pb, pb + cb);
        delete[] pb;
        return id;
    }
    // The wide strings are temporaries that live until the call returns, so their pointers must
    // not be kept beyond it.
    ErrorCode EncryptFile(const std::string& plain, const std::string& envelope,
                          const std::vector<PCCERT_CONTEXT>& recipients, const char* oid)
    {
        return EncryptPlaintextFiletoEnvelopeFile(Wide(plain).c_str(), Wide(envelope).c_str(),
                                                  recipients, oid);
    }
    // Takes the input first, like EncryptFile, whereas the function underneath wants the plaintext
    // path first. Both are strings, so swapping them would still compile.
    ErrorCode DecryptFile(const std::string& envelope, const std::string& plain,
                          const std::vector<HCERTSTORE>& stores)
    {
        return DecryptEnvelopeFiletoPlaintextFile(Wide(plain).c_str(), stores,
                                                  Wide(envelope).c_str());
    }

    // Members are destroyed in reverse order, so the contexts go first and the directory with the
    // files goes last.
    TempDir m_files;
    TestIdentity m_alice{"alice"}, m_bob{"bob"}, m_carol{"carol"};
    HCERTSTORE m_my = nullptr;
    std::vector<HCERTSTORE> m_stores;
    ContextPtr m_aliceContext, m_bobContext, m_carolContext;
};

// Returns the mode bits, or 0xFFFF on failure, a value that no mode masked with 07777 can have.
unsigned PermissionsOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

TEST_F(CryptoAPIEnvelope, RecipientRecordsCarryKeyIdAndPublicKey)
{
    CMSG_RECIPIENT_ENCODE_INFO record{};
    // The zeroed record is filled with data of its own, which must be released by the matching
    // call below.
    ASSERT_EQ(GetCMSRecipientsInfo(m_aliceContext.get(), &record), VELM_OK);
    ASSERT_EQ(record.dwRecipientChoice, CMSG_KEY_TRANS_RECIPIENT);
    const CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO& kt = *record.pKeyTrans;
    EXPECT_STREQ(kt.KeyEncryptionAlgorithm.pszObjId, szOID_RSA_RSA);
    EXPECT_EQ(kt.RecipientId.dwIdChoice, CERT_ID_KEY_IDENTIFIER);
    EXPECT_EQ(Bytes(kt.RecipientId.KeyId.pbData,
                    kt.RecipientId.KeyId.pbData + kt.RecipientId.KeyId.cbData),
              KeyIdOf(m_aliceContext.get()));
    const CRYPT_BIT_BLOB& key = m_aliceContext->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    EXPECT_EQ(Bytes(kt.RecipientPublicKey.pbData,
                    kt.RecipientPublicKey.pbData + kt.RecipientPublicKey.cbData),
              Bytes(key.pbData, key.pbData + key.cbData));
    // The bytes are equal but the address differs: the record holds a copy of the key and does not
    // point into the certificate.
    EXPECT_NE(kt.RecipientPublicKey.pbData, key.pbData);
    RelaseCMSRecipientInfo(&record);
    // Release also clears the pointer, so the record no longer refers to freed memory.
    EXPECT_EQ(record.pKeyTrans, nullptr);

    CMSG_RECIPIENT_ENCODE_INFO none{};
    // Without a key identifier there is nothing to name the recipient by, so the call fails and
    // leaves no allocation behind.
    EXPECT_EQ(GetCMSRecipientsInfo(m_carolContext.get(), &none), VELM_E_NO_SUBJECT_KEY_ID);
    EXPECT_EQ(none.pKeyTrans, nullptr);
}

TEST_F(CryptoAPIEnvelope, MemoryEnvelopesRoundTripAndOpenWithOpenssl)
{
    // The rows cover an empty plaintext, a single byte, several thousand bytes with two
    // recipients, and the other content cipher. Rows that name no algorithm use triple DES.
    struct Row {
        size_t cbPlain;
        std::vector<PCCERT_CONTEXT> recipients;
        LPCSTR pszContentOid = CMS_OID_DES_EDE3_CBC;
    } rows[] = {
        {0, {m_aliceContext.get()}},
        {1, {m_aliceContext.get()}},
        {5000, {m_bobContext.get(), m_aliceContext.get()}}, // Alice second: entry 1 opens
        {100, {m_aliceContext.get()}, CMS_OID_RC4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cbPlain);
        const Bytes plain = RandomBytes(row.cbPlain, 7);
        BYTE* pbEnvelope = nullptr;
        DWORD cbEnvelope = 0;
        ASSERT_EQ(EncryptDatatoEnvelope(row.recipients, plain.data(),
                                        static_cast<DWORD>(plain.size()), &pbEnvelope, &cbEnvelope,
                                        row.pszContentOid),
                  VELM_OK);
        // Ownership is taken right after the call, so an ASSERT that fails further down does not
        // leak the buffer.
        const std::unique_ptr<BYTE[]> envelopeOwner(pbEnvelope);
        // One zero byte follows the counted data. It is not part of the envelope, and the
        // decrypted buffer below gets one as well.
        EXPECT_EQ(pbEnvelope[cbEnvelope], 0);
        const Bytes envelope(pbEnvelope, pbEnvelope + cbEnvelope);
        // 0x82 says that two length octets follow, so it holds for envelopes of 256 to 65535
        // bytes. The recipient entry alone is enough to bring the empty plaintext into that range.
        EXPECT_EQ(envelope[1], 0x82); // DER: a definite length
        EnvelopeFacts facts;
        ASSERT_TRUE(ReadFacts(envelope, &facts));
        EXPECT_EQ(facts.contentOid, row.pszContentOid);
        // There is one entry per recipient, in the order the certificates were given.
        ASSERT_EQ(facts.keyIds.size(), row.recipients.size());
        for (size_t i = 0; i < row.recipients.size(); ++i)
            EXPECT_EQ(facts.keyIds[i], KeyIdOf(row.recipients[i]));

        BYTE* pbPlain = nullptr;
        DWORD cbPlain = 0;
        // Only Alice's key is in the store, so with two recipients the decryption has to get past
        // Bob's entry to reach hers.
        ASSERT_EQ(DecryptEnvelopeData(m_stores, pbEnvelope, cbEnvelope, &pbPlain, &cbPlain),
                  VELM_OK);
        const std::unique_ptr<BYTE[]> plainOwner(pbPlain);
        EXPECT_EQ(Bytes(pbPlain, pbPlain + cbPlain), plain);
        EXPECT_EQ(pbPlain[cbPlain], 0);

        WriteFileBytes(File("env.der"), envelope);
        // Removes the output of the previous row, so that old bytes cannot pass for a new result.
        std::filesystem::remove(File("out.bin"));
        std::vector<std::string> command{
            "openssl", "cms",           "-decrypt",      "-inform",      "DER",
            "-binary", "-in",           File("env.der"), "-recip",       m_alice.certPath,
            "-inkey",  m_alice.keyPath, "-out",          File("out.bin")};
        // RC4 lives in OpenSSL's legacy provider.
        if (std::string(row.pszContentOid) == CMS_OID_RC4)
            command.insert(command.end(), {"-provider", "legacy", "-provider", "default"});
        ASSERT_TRUE(RunQuietly(command));
        EXPECT_EQ(ReadFileBytes(File("out.bin")), plain);
    }
}

TEST_F(CryptoAPIEnvelope, MemoryEnvelopeRefusals)
{
    const BYTE data[] = {1, 2, 3};
    BYTE* pb = nullptr;
    DWORD cb = 0;
    // One unusable recipient refuses the whole call, even though Alice's certificate would do; no
    // envelope is made for the others.
    EXPECT_EQ(
        EncryptDatatoEnvelope({m_aliceContext.get(), m_carolContext.get()}, data, 3, &pb, &cb),
        VELM_E_NO_SUBJECT_KEY_ID);
    // An envelope without recipients could be opened by nobody and is refused as a bad argument.
    // The check below covers this call and the one before it.
    EXPECT_EQ(EncryptDatatoEnvelope({}, data, 3, &pb, &cb), E_INVALIDARG);
    EXPECT_EQ(pb, nullptr);

    ASSERT_EQ(EncryptDatatoEnvelope({m_bobContext.get()}, data, 3, &pb, &cb), VELM_OK);
    const std::unique_ptr<BYTE[]> forBob(pb);
    BYTE* pbPlain = nullptr;
    // The envelope is sound but names only Bob, whose certificate is not in the store. cb serves
    // twice here: its value is the input length and its address receives the output length.
    EXPECT_EQ(DecryptEnvelopeData(m_stores, forBob.get(), cb, &pbPlain, &cb),
              CRYPT_E_NO_DECRYPT_CERT);
    EXPECT_EQ(pbPlain, nullptr);
    // Well-formed DER, a sequence holding the integer 0. A message would start with an object
    // identifier at that place, so decoding stops at the tag and not at a length.
    const BYTE garbage[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(DecryptEnvelopeData(m_stores, garbage, sizeof(garbage), &pbPlain, &cb),
              CRYPT_E_ASN1_BADTAG);
    // An empty list of stores is reported as a bad argument, although the data is garbage too.
    EXPECT_EQ(DecryptEnvelopeData({}, garbage, sizeof(garbage), &pbPlain, &cb), E_INVALIDARG);
}

TEST_F(CryptoAPIEnvelope, FileEnvelopesRoundTripAndOpenWithOpenssl)
{
    // The sizes are chosen around the block the file functions work in: nothing, part of a block,
    // exactly one block, and one byte into a second.
    const size_t kBlock = ENVELOPE_FILE_BLOCK_SIZE;
    struct Row {
        const char* oid;
        size_t cbPlain;
    } rows[] = {
        {CMS_OID_DES_EDE3_CBC, 0},          {CMS_OID_RC4, 0},
        {CMS_OID_DES_EDE3_CBC, 100},        {CMS_OID_DES_EDE3_CBC, kBlock},
        {CMS_OID_DES_EDE3_CBC, kBlock + 1}, {CMS_OID_RC4, kBlock + 1},
    };
    // Alice comes second, so opening has to look beyond the first entry.
    const std::vector<PCCERT_CONTEXT> recipients = {m_bobContext.get(), m_aliceContext.get()};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.oid) + " " + std::to_string(row.cbPlain));
        // Encryption and decryption both refuse an output that already exists, so without this
        // clean-up every row after the first would fail.
        for (const char* name : {"env.ber", "out.bin", "ossl.bin"})
            std::filesystem::remove(File(name));
        const Bytes plain = RandomBytes(row.cbPlain, 11);
        WriteFileBytes(File("plain.bin"), plain);
        ASSERT_EQ(EncryptFile(File("plain.bin"), File("env.ber"), recipients, row.oid), VELM_OK);
        EXPECT_EQ(PermissionsOf(File("env.ber")), 0600u);
        const Bytes envelope = ReadFileBytes(File("env.ber"));
        ASSERT_GE(envelope.size(), 2u);
        // The second octet differs from the memory envelope's, where the total length is stated in
        // front; here the end is marked by closing octets instead.
        EXPECT_EQ(envelope[1], 0x80); // indefinite-length BER
        EnvelopeFacts facts;
        ASSERT_TRUE(ReadFacts(envelope, &facts));
        EXPECT_EQ(facts.contentOid, row.oid);
        EXPECT_EQ(facts.keyIds,
                  (std::vector<Bytes>{KeyIdOf(recipients[0]), KeyIdOf(recipients[1])}));

        ASSERT_EQ(DecryptFile(File("env.ber"), File("out.bin"), m_stores), VELM_OK);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two buffers that may be
        // longer than a block.
        EXPECT_TRUE(ReadFileBytes(File("out.bin")) == plain);
        EXPECT_EQ(PermissionsOf(File("out.bin")), 0600u); // plaintext: for its owner only

        // The same file is opened by the openssl tool, so the two sides of our own code cannot
        // agree on a shared mistake unnoticed.
        std::vector<std::string> command = {
            "openssl", "cms",           "-decrypt",      "-inform",       "DER",
            "-binary", "-in",           File("env.ber"), "-recip",        m_alice.certPath,
            "-inkey",  m_alice.keyPath, "-out",          File("ossl.bin")};
        if (std::string(row.oid) == CMS_OID_RC4)
            command.insert(command.end(), {"-provider", "legacy", "-provider", "default"});
        ASSERT_TRUE(RunQuietly(command));
        EXPECT_TRUE(ReadFileBytes(File("ossl.bin")) == plain);
    }
}

// A plaintext that cannot be written whole (here past the process's file-size limit) fails with
// the write's cause, not as an aborted message, and leaves no file under the name asked for,
// nor beside it.
TEST_F(CryptoAPIEnvelope, FailedPlaintextWriteKeepsItsCauseAndLeavesNothing)
{
    // The plaintext must be longer than the file-size limit set below, or the write would succeed.
    const Bytes plain = RandomBytes(3 * ENVELOPE_FILE_BLOCK_SIZE + 5, 12);
    WriteFileBytes(File("big.bin"), plain);
    std::filesystem::remove(File("big.env"));
    ASSERT_EQ(
        EncryptFile(File("big.bin"), File("big.env"), {m_aliceContext.get()}, CMS_OID_DES_EDE3_CBC),
        VELM_OK);
    const std::string out = File("limited-out.bin");
    std::filesystem::remove(out);
    const std::filesystem::path folder = std::filesystem::path(out).parent_path();
    // The folder is counted before and after, which would also reveal a temporary file left under
    // another name. The plaintext and the envelope are already there and appear in both counts.
    size_t before = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
        ++before;
    rlimit previous{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &previous));
    // By default SIGXFSZ ends the process. Once ignored, a write past the limit fails with an
    // error instead, so this has to come before the limit is lowered.
    const auto handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    // Only the soft limit is lowered. An unprivileged process could not raise the hard limit
    // again, and the rest of the run would be stuck with it.
    limited.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
    // The result is kept and checked only after the limit and the handler are back, since other
    // files written in between would hit the limit too.
    const ErrorCode nResult = DecryptFile(File("big.env"), out, m_stores);
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, handler);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), nResult);
    EXPECT_FALSE(std::filesystem::exists(out));
    size_t after = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
        ++after;
    EXPECT_EQ(before, after);
}

TEST_F(CryptoAPIEnvelope, OpensOpensslEnvelopesForTheMyStore)
{
    const Bytes plain = RandomBytes(ENVELOPE_FILE_BLOCK_SIZE + 10, 13);
    WriteFileBytes(File("plain.bin"), plain);
    // By issuer and serial (openssl's default) and by subject key identifier; Alice second.
    for (bool fKeyId : {false, true}) {
        SCOPED_TRACE(fKeyId);
        // The second pass writes the same names again, and decryption refuses an output file that
        // exists.
        for (const char* name : {"env.der", "out.bin"})
            std::filesystem::remove(File(name));
        std::vector<std::string> command = {"openssl",         "cms",      "-encrypt",     "-des3",
                                            "-binary",         "-outform", "DER",          "-in",
                                            File("plain.bin"), "-out",     File("env.der")};
        // This option makes openssl name recipients by subject key identifier. Both certificates
        // listed after it have one; Carol's would not do.
        if (fKeyId) command.push_back("-keyid");
        command.insert(command.end(), {m_bob.certPath, m_alice.certPath});
        ASSERT_TRUE(RunQuietly(command));
        ASSERT_EQ(DecryptFile(File("env.der"), File("out.bin"), m_stores), VELM_OK);
        EXPECT_TRUE(ReadFileBytes(File("out.bin")) == plain);

        // The same envelope now goes through the memory function, so both ways of decrypting meet
        // both ways of naming a recipient.
        const Bytes envelope = ReadFileBytes(File("env.der"));
        BYTE* pbPlain = nullptr;
        DWORD cbPlain = 0;
        ASSERT_EQ(DecryptEnvelopeData(m_stores, envelope.data(),
                                      static_cast<DWORD>(envelope.size()), &pbPlain, &cbPlain),
                  VELM_OK);
        const std::unique_ptr<BYTE[]> owner(pbPlain);
        EXPECT_TRUE(Bytes(pbPlain, pbPlain + cbPlain) == plain);
    }
}

// Every refusal leaves the output path as it found it: absent, or the file or link that was
// there untouched.
TEST_F(CryptoAPIEnvelope, FileRefusalsLeaveNoOutput)
{
    const Bytes plain = RandomBytes(1000, 17);
    WriteFileBytes(File("plain.bin"), plain);
    ASSERT_EQ(EncryptFile(File("plain.bin"), File("alice.env"), {m_aliceContext.get()},
                          CMS_OID_DES_EDE3_CBC),
              VELM_OK);
    ASSERT_EQ(EncryptFile(File("plain.bin"), File("bob.env"), {m_bobContext.get()}, CMS_OID_RC4),
              VELM_OK);
    const Bytes aliceEnvelope = ReadFileBytes(File("alice.env"));
    // Sixty octets end before the recipient entries are complete, so the message never gets as far
    // as decryption. Cutting the last 40 leaves the header whole and breaks the content instead.
    // The two cases are expected to give different errors.
    WriteFileBytes(File("header-cut.env"),
                   Bytes(aliceEnvelope.begin(), aliceEnvelope.begin() + 60));
    WriteFileBytes(File("content-cut.env"), Bytes(aliceEnvelope.begin(), aliceEnvelope.end() - 40));
    WriteFileBytes(File("empty.env"), {});
    WriteFileBytes(File("existing"), {'k', 'e', 'e', 'p'});
    // One link leads to the file with known contents and the other to a name that is never
    // created. A write that followed either link would show up in the checks at the end of the
    // loop.
    ASSERT_EQ(symlink(File("existing").c_str(), File("link-to-file").c_str()), 0);
    ASSERT_EQ(symlink(File("nowhere").c_str(), File("dangling-link").c_str()), 0);
    // Bob's certificate without its key, as an address-book entry.
    const CertStorePtr book(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    // With this store in the list Bob's certificate is found but has no key, which gives
    // CRYPT_E_NO_KEY_PROPERTY; without it the same envelope gives E_FAIL.
    ASSERT_TRUE(CertAddCertificateContextToStore(book.get(), m_bobContext.get(), CERT_STORE_ADD_NEW,
                                                 nullptr));

    enum Kind { Encrypt, Decrypt };
    // One table serves both directions. Encrypt rows use recipients and oid, Decrypt rows use
    // stores, and the fields of the other direction stay empty or null.
    struct Row {
        const char* what;
        Kind kind;
        std::string input, output;
        std::vector<PCCERT_CONTEXT> recipients;
        std::vector<HCERTSTORE> stores;
        const char* oid;
        ErrorCode expected;
    } rows[] = {
        {"existing envelope file",
         Encrypt,
         "plain.bin",
         "existing",
         {m_aliceContext.get()},
         {},
         CMS_OID_RC4,
         kFileExists},
        {"envelope through a link",
         Encrypt,
         "plain.bin",
         "link-to-file",
         {m_aliceContext.get()},
         {},
         CMS_OID_RC4,
         kFileExists},
        {"envelope through a dangling link",
         Encrypt,
         "plain.bin",
         "dangling-link",
         {m_aliceContext.get()},
         {},
         CMS_OID_RC4,
         kFileExists},
        {"recipient without key id",
         Encrypt,
         "plain.bin",
         "new.env",
         {m_aliceContext.get(), m_carolContext.get()},
         {},
         CMS_OID_RC4,
         VELM_E_NO_SUBJECT_KEY_ID},
        {"content algorithm not offered",
         Encrypt,
         "plain.bin",
         "new.env",
         {m_aliceContext.get()},
         {},
         "2.16.840.1.101.3.4.1.2",
         CRYPT_E_UNKNOWN_ALGO},
        {"missing plaintext",
         Encrypt,
         "missing.bin",
         "new.env",
         {m_aliceContext.get()},
         {},
         CMS_OID_RC4,
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"existing plaintext file",
         Decrypt,
         "alice.env",
         "existing",
         {},
         {m_my},
         nullptr,
         kFileExists},
        {"plaintext through a link",
         Decrypt,
         "alice.env",
         "link-to-file",
         {},
         {m_my},
         nullptr,
         kFileExists},
        {"plaintext through a dangling link",
         Decrypt,
         "alice.env",
         "dangling-link",
         {},
         {m_my},
         nullptr,
         kFileExists},
        {"wrong recipient", Decrypt, "bob.env", "new.bin", {}, {m_my}, nullptr, E_FAIL},
        {"recipient without key",
         Decrypt,
         "bob.env",
         "new.bin",
         {},
         {m_my, book.get()},
         nullptr,
         CRYPT_E_NO_KEY_PROPERTY},
        {"header cut",
         Decrypt,
         "header-cut.env",
         "new.bin",
         {},
         {m_my},
         nullptr,
         CRYPT_E_STREAM_MSG_NOT_READY},
        {"content cut",
         Decrypt,
         "content-cut.env",
         "new.bin",
         {},
         {m_my},
         nullptr,
         CRYPT_E_STREAM_INSUFFICIENT_DATA},
        {"empty envelope", Decrypt, "empty.env", "new.bin", {}, {m_my}, nullptr, E_FAIL},
        {"missing envelope",
         Decrypt,
         "missing.env",
         "new.bin",
         {},
         {m_my},
         nullptr,
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Taken before the call: true for the existing file and for both links, false for the
        // "new" names, which every earlier row must have left absent.
        const bool fExisted = Exists(File(row.output));
        const ErrorCode n =
            row.kind == Encrypt
                ? EncryptFile(File(row.input), File(row.output), row.recipients, row.oid)
                : DecryptFile(File(row.input), File(row.output), row.stores);
        EXPECT_EQ(n, row.expected);
        EXPECT_EQ(Exists(File(row.output)), fExisted);
        // Checked after each row, so damage done through the link is noticed as well as damage
        // done by name.
        EXPECT_EQ(ReadFileBytes(File("existing")), (Bytes{'k', 'e', 'e', 'p'}));
        // The dangling link's target appears only if something created a file through the link.
        EXPECT_FALSE(Exists(File("nowhere")));
    }
}

TEST_F(CryptoAPIEnvelope, StreamOutputWritesToTheFileItIsGiven)
{
    // The first argument of the callback is the stream the output goes to, so an ordinary file can
    // be passed without opening a message.
    FILE* fp = fopen(File("out.bin").c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    BYTE data[] = {'a', 'b', 'c'};
    EXPECT_TRUE(CmsgStreamOutputCallback(fp, data, 3, FALSE));
    // The final call may bring no data, so a null pointer with length 0 has to succeed.
    EXPECT_TRUE(CmsgStreamOutputCallback(fp, nullptr, 0, TRUE)); // nothing to write
    // Without a file the data would be lost, so the callback must report failure.
    EXPECT_FALSE(CmsgStreamOutputCallback(nullptr, data, 3, FALSE));
    // Closing flushes the buffered bytes, so it has to come before the file is read back.
    fclose(fp);
    EXPECT_EQ(ReadFileBytes(File("out.bin")), (Bytes{'a', 'b', 'c'}));
    // A stream that takes no writes: the write fails and so does the update that made it.
    fp = fopen(File("out.bin").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // The file was opened for reading only, so the C library refuses the write and the callback
    // has to pass that on.
    EXPECT_FALSE(CmsgStreamOutputCallback(fp, data, 3, FALSE));
    fclose(fp);
}

} // namespace
