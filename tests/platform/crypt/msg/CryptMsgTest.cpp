// The crypt32 message functions over the certificate stores: memory envelopes through
// CryptEncryptMessage / CryptDecryptMessage, and file envelopes streamed in 4 MiB blocks and
// opened as the file envelopes open them (header parameters, the recipient found by CERT_ID in
// the MY store, CMSG_CTRL_DECRYPT with its provider key).
#include "platform/crypt/msg/CryptMsg.h"

#include "platform/core/LastError.h"
#include "tests/platform/crypt/CryptTestSupport.h"
#include "tests/platform/crypt/msg/CmsTestSupport.h"
#include "tests/support/RunQuietly.h"

#include <openssl/pkcs12.h>

namespace {

// The certificate and the message encoding types occupy different halves of one DWORD, so the same
// value serves the certificate calls and the message calls.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Sets up a MY store that holds Alice's certificate with its private key, while Bob exists only as
// a certificate context outside the store. The tests therefore address envelopes to Bob first and
// Alice second: opening has to pass over an entry it cannot serve and use index 1.
class CryptMsg : public StateRootTest {
protected:
    void SetUp() override
    {
        StateRootTest::SetUp();
        // Bob's private key is not asked for, because these tests only encrypt to him.
        ASSERT_TRUE(m_alice.cert && m_alice.key && m_bob.cert);
        // Alice's certificate and key come in as a PKCS#12 file does, then join MY.
        PKCS12* p12 = PKCS12_create("pw", "Alice", m_alice.key.get(), m_alice.cert.get(), nullptr,
                                    0, 0, 0, 0, 0);
        ASSERT_NE(p12, nullptr);
        unsigned char* der = nullptr;
        // With der null, OpenSSL allocates the buffer itself. It has to live until the import has
        // read the blob, and is then released with OPENSSL_free.
        const int cb = i2d_PKCS12(p12, &der);
        PKCS12_free(p12);
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(cb), der};
        HCERTSTORE pfx = PFXImportCertStore(&blob, u"pw", CRYPT_USER_KEYSET);
        OPENSSL_free(der);
        ASSERT_NE(pfx, nullptr);
        // The import holds one certificate, so the first one enumerated is Alice's. The context is
        // not passed back to the enumeration, which would free it, so it is freed by hand below.
        PCCERT_CONTEXT imported = CertEnumCertificatesInStore(pfx, nullptr);
        ASSERT_NE(imported, nullptr);
        m_my = CertOpenSystemStoreW(0, u"MY");
        ASSERT_NE(m_my, nullptr);
        // Adding the imported context rather than m_aliceContext matters: the imported one carries
        // the link to the private key, which decryption through MY depends on. The store keeps its
        // own copy, so the import can be released afterwards.
        ASSERT_TRUE(CertAddCertificateContextToStore(m_my, imported,
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertFreeCertificateContext(imported);
        CertCloseStore(pfx, 0);
        m_aliceContext = ContextOf(m_alice);
        m_bobContext = ContextOf(m_bob);
        ASSERT_TRUE(m_aliceContext && m_bobContext);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion in SetUp failed, so the store may not
        // have been opened yet.
        if (m_my != nullptr) CertCloseStore(m_my, 0);
    }
    // Builds a context from the DER form of the certificate alone, so it has no private key
    // attached. The context keeps its own copy of the encoding, which is why der can be freed
    // before returning.
    static ContextPtr ContextOf(const TestIdentity& who)
    {
        unsigned char* der = nullptr;
        const int cb = i2d_X509(who.cert.get(), &der);
        ContextPtr p(CertCreateCertificateContext(kEncoding, der, static_cast<DWORD>(cb)));
        OPENSSL_free(der);
        return p;
    }
    std::string File(const char* name) const { return m_dir.Path() + "/" + name; }

    TestIdentity m_alice{"alice"};
    TestIdentity m_bob{"bob"};
    HCERTSTORE m_my = nullptr;
    ContextPtr m_aliceContext, m_bobContext;
};

TEST_F(CryptMsg, MemoryEnvelopesOpenWithTheStore)
{
    const Bytes plain = RandomBytes(3000, 21);
    // The flag makes the envelope name its recipients by key identifier; without it they are named
    // by issuer and serial number. Both forms must lead to the certificate in MY.
    for (DWORD dwFlags : {CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG, DWORD{0}}) {
        SCOPED_TRACE(dwFlags);
        CRYPT_ENCRYPT_MESSAGE_PARA para{};
        para.cbSize = sizeof(para);
        para.dwMsgEncodingType = kEncoding;
        para.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(CMS_OID_DES_EDE3_CBC);
        para.dwFlags = dwFlags;
        PCCERT_CONTEXT recipients[] = {m_bobContext.get(), m_aliceContext.get()};
        DWORD cb = 0;
        // A null output buffer asks only for the size, which comes back in cb.
        ASSERT_TRUE(CryptEncryptMessage(&para, 2, recipients, plain.data(),
                                        static_cast<DWORD>(plain.size()), nullptr, &cb));
        Bytes envelope(cb);
        // A separate variable, so that the failing call cannot disturb cb, which the successful
        // call below still needs as the full buffer size.
        DWORD cbShort = cb - 1;
        EXPECT_FALSE(CryptEncryptMessage(&para, 2, recipients, plain.data(),
                                         static_cast<DWORD>(plain.size()), envelope.data(),
                                         &cbShort));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_MORE_DATA)));
        ASSERT_TRUE(CryptEncryptMessage(&para, 2, recipients, plain.data(),
                                        static_cast<DWORD>(plain.size()), envelope.data(), &cb));
        // The size query must have been exact and not just an upper bound, since the envelope
        // buffer is used untrimmed from here on.
        EXPECT_EQ(cb, envelope.size());

        CRYPT_DECRYPT_MESSAGE_PARA open{sizeof(open), kEncoding, 1, &m_my};
        DWORD cbPlain = 0;
        // The same two calls for opening: first the size, then the plaintext. The buffer is not
        // shortened to what the second call reports, so the comparison with plain also requires
        // the query to have answered exactly 3000.
        ASSERT_TRUE(CryptDecryptMessage(&open, envelope.data(), cb, nullptr, &cbPlain, nullptr));
        Bytes out(cbPlain);
        PCCERT_CONTEXT pXchg = nullptr;
        ASSERT_TRUE(CryptDecryptMessage(&open, envelope.data(), cb, out.data(), &cbPlain, &pXchg));
        EXPECT_TRUE(out == plain);
        ASSERT_NE(pXchg, nullptr);
        // The context handed back must be the certificate that opened the envelope, Alice's,
        // although Bob's entry comes first. The caller owns this context and frees it.
        EXPECT_TRUE(CertCompareCertificate(kEncoding, pXchg->pCertInfo, m_aliceContext->pCertInfo));
        CertFreeCertificateContext(pXchg);

        // The openssl command opens it as well.
        WriteFileBytes(File("env.der"), envelope);
        // An independent reader guards against an encoder and a decoder that agree with each other
        // on a wrong format. The -binary option keeps the random bytes from being treated as text
        // with line endings.
        ASSERT_TRUE(RunQuietly({"openssl", "cms", "-decrypt", "-inform", "DER", "-binary", "-in",
                                File("env.der"), "-recip", m_alice.certPath, "-inkey",
                                m_alice.keyPath, "-out", File("plain.bin")}));
        EXPECT_TRUE(ReadFileBytes(File("plain.bin")) == plain);
    }
}

TEST_F(CryptMsg, MemoryEnvelopeForNobodyInTheStores)
{
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof(para);
    para.dwMsgEncodingType = kEncoding;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(CMS_OID_DES_EDE3_CBC);
    PCCERT_CONTEXT recipients[] = {m_bobContext.get()};
    const BYTE data[] = {1, 2, 3};
    DWORD cb = 0;
    ASSERT_TRUE(CryptEncryptMessage(&para, 1, recipients, data, 3, nullptr, &cb));
    Bytes envelope(cb);
    ASSERT_TRUE(CryptEncryptMessage(&para, 1, recipients, data, 3, envelope.data(), &cb));
    // Bob's certificate without its key, as an address-book entry.
    HCERTSTORE book = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(
        CertAddCertificateContextToStore(book, m_bobContext.get(), CERT_STORE_ADD_NEW, nullptr));
    // Neither store can open the envelope, each for its own reason: MY has a private key but for
    // Alice, who is not addressed, and the book has the addressed certificate but no key.
    HCERTSTORE stores[] = {m_my, book};
    CRYPT_DECRYPT_MESSAGE_PARA open{sizeof(open), kEncoding, 2, stores};
    DWORD cbPlain = 0;
    // Asking for the size already fails, so a caller learns about the missing key before
    // allocating anything.
    EXPECT_FALSE(CryptDecryptMessage(&open, envelope.data(), cb, nullptr, &cbPlain, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT));
    CertCloseStore(book, 0);
    // Not an envelope at all.
    const BYTE garbage[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    // The two errors must stay apart: data that is not an envelope is reported as a decoding error
    // and not as a missing certificate. The same stores are passed, so only the input differs.
    EXPECT_FALSE(CryptDecryptMessage(&open, garbage, sizeof(garbage), nullptr, &cbPlain, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
}

// Opens an envelope in 4 MiB blocks as the file envelopes do: after each block, until the
// recipient is chosen, ask for the header; find each entry's certificate in MY by CERT_ID.
HRESULT OpenAsFileEnvelope(const Bytes& envelope, HCERTSTORE store, DWORD* pdwIndex, Bytes* pPlain)
{
    StreamSink sink;
    CMSG_STREAM_INFO stream = sink.Info();
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream);
    if (msg == nullptr) return static_cast<HRESULT>(GetLastError());
    HRESULT hr = S_OK;
    bool fChosen = false;
    // The test for done == 0 lets an empty envelope through once, so that it still gets a final
    // update. The loop then ends through the error in hr, because no header can be read.
    for (size_t done = 0; SUCCEEDED(hr) && (done < envelope.size() || done == 0);) {
        const size_t cb = std::min<size_t>(ENVELOPE_FILE_BLOCK_SIZE, envelope.size() - done);
        // The offset moves first so that the final flag can be worked out from the new position;
        // the data of this block therefore starts at done - cb.
        done += cb;
        if (!CryptMsgUpdate(msg, envelope.data() + done - cb, static_cast<DWORD>(cb),
                            done == envelope.size())) {
            hr = static_cast<HRESULT>(GetLastError());
            break;
        }
        // After decryption the remaining blocks need nothing but the update, and the plaintext
        // goes straight to the sink.
        if (fChosen) continue;
        DWORD cbParam = 0;
        if (!CryptMsgGetParam(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &cbParam)) {
            hr = static_cast<HRESULT>(GetLastError());
            // A header that is not ready is forgiven only while more input remains. After the last
            // block the error stays in hr and becomes the result: an envelope cut to 100 bytes is
            // one block, already final, and returns CRYPT_E_STREAM_MSG_NOT_READY.
            if (hr == CRYPT_E_STREAM_MSG_NOT_READY && done < envelope.size()) hr = S_OK;
            continue;
        }
        DWORD cRecipients = 0;
        cbParam = sizeof(cRecipients);
        if (!CryptMsgGetParam(msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &cRecipients, &cbParam))
            return static_cast<HRESULT>(GetLastError());
        // The result if no entry finds both a certificate and its key in the store. It also ends
        // the outer loop, so the recipients are searched once, after the block that completed the
        // header.
        hr = E_FAIL;
        for (DWORD i = 0; i < cRecipients && !fChosen; ++i) {
            cbParam = 0;
            if (!CryptMsgGetParam(msg, CMSG_CMS_RECIPIENT_INFO_PARAM, i, nullptr, &cbParam))
                return static_cast<HRESULT>(GetLastError());
            // The recipient record and what it points to live in this buffer, so it must outlast
            // the certificate search below.
            std::vector<BYTE> buffer(cbParam);
            if (!CryptMsgGetParam(msg, CMSG_CMS_RECIPIENT_INFO_PARAM, i, buffer.data(), &cbParam))
                return static_cast<HRESULT>(GetLastError());
            const auto* info = reinterpret_cast<const CMSG_CMS_RECIPIENT_INFO*>(buffer.data());
            PCCERT_CONTEXT cert = CertFindCertificateInStore(
                store, kEncoding, 0, CERT_FIND_CERT_ID, &info->pKeyTrans->RecipientId, nullptr);
            // With Alice's MY store, Bob's entry at index 0 leaves here and the search goes on to
            // index 1.
            if (cert == nullptr) continue;
            HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hProv = 0;
            DWORD dwKeySpec = 0;
            BOOL fFree = FALSE;
            if (CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &hProv, &dwKeySpec, &fFree)) {
                // The index tells the message which entry's encrypted key to open with this
                // provider key, so it must be the entry whose certificate was found.
                CMSG_CTRL_DECRYPT_PARA para{sizeof(para), hProv, dwKeySpec, i};
                hr = CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para)
                         ? S_OK
                         : static_cast<HRESULT>(GetLastError());
                // Once decrypted, a repeated request is expected to be turned down with
                // CRYPT_E_ALREADY_DECRYPTED; a refusal for another reason turns the success into
                // E_UNEXPECTED.
                if (SUCCEEDED(hr) && !CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para) &&
                    GetLastError() != static_cast<DWORD>(CRYPT_E_ALREADY_DECRYPTED))
                    hr = E_UNEXPECTED;
                // A failed decryption leaves fChosen unset, so the next entry gets its turn and
                // its outcome replaces hr. The index written is that of the latest entry tried.
                fChosen = SUCCEEDED(hr);
                *pdwIndex = i;
                // Released only after both decrypt requests, which use the handle, and only when
                // the call above passed ownership to the caller.
                if (fFree) CryptReleaseContext(hProv, 0);
            }
            CertFreeCertificateContext(cert);
        }
    }
    // The sink's bytes are handed over whatever the result, so the output can hold partial
    // plaintext and callers check the result first.
    CryptMsgClose(msg);
    *pPlain = sink.data;
    return hr;
}

TEST_F(CryptMsg, FileEnvelopesStreamThroughTheMessageFunctions)
{
    // Sizes around the block edge. One byte over the block takes two updates, the last of a single
    // byte; exactly one block takes one update that is also final; an empty file takes one empty
    // final update. In the first two rows the envelope is longer than a block, so opening also
    // spans two updates.
    struct Row {
        const char* oid;
        size_t cbPlain;
    } rows[] = {
        {CMS_OID_RC4, ENVELOPE_FILE_BLOCK_SIZE + 1},
        {CMS_OID_DES_EDE3_CBC, ENVELOPE_FILE_BLOCK_SIZE},
        {CMS_OID_DES_EDE3_CBC, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.oid) + " " + std::to_string(row.cbPlain));
        const Bytes plain = RandomBytes(row.cbPlain, 31);
        // The recipient records as the file envelopes fill them: key identifiers, Alice second.
        std::vector<Bytes> keyIds;
        // These records point into keyIds and into the certificate contexts, so both must stay
        // alive until the message has been opened for encoding.
        std::vector<CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO> keyTrans;
        for (const ContextPtr* ctx : {&m_bobContext, &m_aliceContext}) {
            DWORD cb = 0;
            ASSERT_TRUE(CertGetCertificateContextProperty(ctx->get(), CERT_KEY_IDENTIFIER_PROP_ID,
                                                          nullptr, &cb));
            keyIds.emplace_back(cb);
            ASSERT_TRUE(CertGetCertificateContextProperty(ctx->get(), CERT_KEY_IDENTIFIER_PROP_ID,
                                                          keyIds.back().data(), &cb));
            CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO kt{};
            kt.cbSize = sizeof(kt);
            kt.KeyEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
            kt.RecipientPublicKey = (*ctx)->pCertInfo->SubjectPublicKeyInfo.PublicKey;
            kt.RecipientId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
            keyTrans.push_back(kt);
        }
        // Filled in a second pass because the entries hold addresses of keyTrans elements: growing
        // keyTrans after taking them could move its elements and leave the pointers dangling.
        std::vector<CMSG_RECIPIENT_ENCODE_INFO> recipients;
        for (size_t i = 0; i < keyTrans.size(); ++i) {
            keyTrans[i].RecipientId.KeyId = {static_cast<DWORD>(keyIds[i].size()),
                                             keyIds[i].data()};
            recipients.push_back({CMSG_KEY_TRANS_RECIPIENT, {&keyTrans[i]}});
        }
        CMSG_ENVELOPED_ENCODE_INFO info{};
        info.cbSize = sizeof(info);
        info.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(row.oid);
        info.cRecipients = static_cast<DWORD>(recipients.size());
        info.rgCmsRecipients = recipients.data();
        StreamSink sink;
        CMSG_STREAM_INFO stream = sink.Info();
        HCRYPTMSG msg = CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, &stream);
        ASSERT_NE(msg, nullptr);
        size_t done = 0;
        // Runs once even for the empty plaintext, since the message is closed only by an update
        // marked final.
        do {
            const size_t cb = std::min<size_t>(ENVELOPE_FILE_BLOCK_SIZE, plain.size() - done);
            done += cb;
            ASSERT_TRUE(CryptMsgUpdate(msg, plain.data() + done - cb, static_cast<DWORD>(cb),
                                       done == plain.size()));
        } while (done < plain.size());
        EXPECT_TRUE(CryptMsgClose(msg));
        EXPECT_EQ(sink.cFinalCalls, 1u);

        // A value that is no valid index here, so the 1 expected below must have been written by
        // the opening function.
        DWORD dwIndex = 99;
        Bytes out;
        ASSERT_EQ(OpenAsFileEnvelope(sink.data, m_my, &dwIndex, &out), S_OK);
        EXPECT_EQ(dwIndex, 1u);
        EXPECT_TRUE(out == plain);
    }
}

TEST_F(CryptMsg, OpensOpenSSLEnvelopesForTheMyStore)
{
    // The 100 bytes over a block make the envelope span two updates, so the header and the end of
    // the content arrive separately.
    const Bytes plain = RandomBytes(ENVELOPE_FILE_BLOCK_SIZE + 100, 41);
    WriteFileBytes(File("plain.bin"), plain);
    // Without the -keyid option OpenSSL names recipients by issuer and serial number, so this
    // covers the other form of CERT_ID from the envelopes above. The -stream option gives
    // indefinite lengths.
    ASSERT_TRUE(RunQuietly({"openssl", "cms", "-encrypt", "-des3", "-binary", "-stream", "-outform",
                            "DER", "-in", File("plain.bin"), "-out", File("env.der"),
                            m_bob.certPath, m_alice.certPath}));
    DWORD dwIndex = 99;
    Bytes out;
    ASSERT_EQ(OpenAsFileEnvelope(ReadFileBytes(File("env.der")), m_my, &dwIndex, &out), S_OK);
    EXPECT_EQ(dwIndex, 1u);
    EXPECT_TRUE(out == plain);
    // Cut within the header, the envelope never becomes ready.
    const Bytes whole = ReadFileBytes(File("env.der"));
    const Bytes cut(whole.begin(), whole.begin() + 100);
    // The 100 bytes fit in one block, which is at once the first and the final one, so no later
    // input can complete the header.
    EXPECT_EQ(OpenAsFileEnvelope(cut, m_my, &dwIndex, &out), CRYPT_E_STREAM_MSG_NOT_READY);
}

TEST_F(CryptMsg, ParametersFollowTheTwoCallConvention)
{
    StreamSink sink;
    CMSG_STREAM_INFO stream = sink.Info();
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream);
    ASSERT_NE(msg, nullptr);
    DWORD cb = 0;
    // Nothing has been fed yet, so even the size of a parameter is unknown and the query fails.
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY));
    Bytes envelope;
    ASSERT_EQ(MakeEnvelope(
                  RandomBytes(10, 1), CMS_OID_RC4,
                  [&] {
                      std::vector<CmsKeyTransRecipient> v;
                      v.push_back(m_alice.Recipient(CMS_RECIPIENT_ID_ISSUER_SERIAL));
                      return v;
                  }(),
                  &envelope),
              S_OK);
    // The message is complete but never decrypted in this test: header parameters depend only on
    // the header having been read.
    ASSERT_TRUE(CryptMsgUpdate(msg, envelope.data(), static_cast<DWORD>(envelope.size()), TRUE));
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &cb));
    std::vector<BYTE> buffer(cb);
    DWORD cbShort = cb - 1;
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, buffer.data(), &cbShort));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_MORE_DATA)));
    // The failing call writes the needed size back, so cbShort goes from cb - 1 to cb and a caller
    // could retry with it.
    EXPECT_EQ(cbShort, cb);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, buffer.data(), &cb));
    // The identifier string and the parameter bytes are reached through pointers in this record,
    // so they must be read before the buffer is reused below.
    const auto* alg = reinterpret_cast<const CRYPT_ALGORITHM_IDENTIFIER*>(buffer.data());
    EXPECT_STREQ(alg->pszObjId, CMS_OID_RC4);
    // The parameters are returned in encoded form, with tag and length bytes, not as the bare
    // value.
    EXPECT_EQ(Bytes(alg->Parameters.pbData, alg->Parameters.pbData + alg->Parameters.cbData),
              (Bytes{0x04, 0x00}));
    // Issuer and serial come back in CERT_ID's order, the serial least significant byte first.
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CMS_RECIPIENT_INFO_PARAM, 0, nullptr, &cb));
    buffer.assign(cb, 0);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CMS_RECIPIENT_INFO_PARAM, 0, buffer.data(), &cb));
    const auto* info = reinterpret_cast<const CMSG_CMS_RECIPIENT_INFO*>(buffer.data());
    ASSERT_EQ(info->dwRecipientChoice, CMSG_KEY_TRANS_RECIPIENT);
    const CERT_ID& id = info->pKeyTrans->RecipientId;
    ASSERT_EQ(id.dwIdChoice, CERT_ID_ISSUER_SERIAL_NUMBER);
    const CERT_INFO& alice = *m_aliceContext->pCertInfo;
    // CERT_INFO keeps serial numbers in the same byte order, so the two can be compared without
    // reversing either.
    EXPECT_EQ(
        Bytes(id.IssuerSerialNumber.SerialNumber.pbData,
              id.IssuerSerialNumber.SerialNumber.pbData +
                  id.IssuerSerialNumber.SerialNumber.cbData),
        Bytes(alice.SerialNumber.pbData, alice.SerialNumber.pbData + alice.SerialNumber.cbData));
    // The envelope has one recipient, so index 1 is the first one out of range.
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CMS_RECIPIENT_INFO_PARAM, 1, nullptr, &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
    // A request for signed messages must be refused on an envelope because of its type; the
    // argument is only a placeholder.
    EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_CONTROL_TYPE));
    EXPECT_TRUE(CryptMsgClose(msg));

    // Above, type 0 left the kind of message to be found from the data. Naming a signed message
    // for a streamed decode is refused at opening, before any input.
    EXPECT_EQ(CryptMsgOpenToDecode(kEncoding, 0, CMSG_SIGNED, 0, nullptr, &stream), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
}

} // namespace
