/*
 * Encrypts and decrypts CMS enveloped data in two ways: whole buffers in memory, and files
 * streamed through a crypt32 message. The memory functions hand a small context and a lambda to
 * FetchZeroTerminated, which makes the length call and then the real one. The file functions
 * create the output, open a message whose stream callback writes into it, feed the input through
 * FeedFile, close the message and finish the output, in that order. While decrypting, EnvelopeFeed
 * carries the state from block to block until the header can be read and a recipient is chosen.
 */
#include "sdk/access/CryptoAPIEnvelope.h"

#include "platform/crypt/CryptHandles.h"
#include "sdk/access/AccessFile.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/PathSecurity.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/TraceHelper.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The certificate half applies to store lookups and the message half to CMS encoding, so one value
// serves both kinds of call.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Fails when nobody is named, or when a recipient cannot be named by subject key identifier:
// before anything is encrypted or created.
ErrorCode CheckRecipients(LPCWSTR lpwszFunction, const std::vector<PCCERT_CONTEXT>& vecCerts)
{
    if (vecCerts.empty()) {
        TRACE_FAIL_W(lpwszFunction, u"Check recipients", u"no recipient", E_INVALIDARG);
        return E_INVALIDARG;
    }
    for (PCCERT_CONTEXT pCert : vecCerts) {
        // Null outputs mean that just the result matters here: the identifier is fetched again
        // when the recipient record is built. One unsuitable certificate refuses the whole call,
        // so no envelope is made that leaves a requested recipient out.
        const ErrorCode nResult = GetCertSubjectKeyID(pCert, nullptr, nullptr);
        if (nResult != VELM_OK) {
            TRACE_FAIL_W(lpwszFunction, u"GetCertSubjectKeyID", u"recipient", nResult);
            return nResult;
        }
    }
    return VELM_OK;
}

ErrorCode CheckStores(LPCWSTR lpwszFunction, const std::vector<HCERTSTORE>& vecStores)
{
    // Without this check an empty list would reach the decryption calls, and the failure would
    // read as a missing certificate rather than a bad argument.
    if (!vecStores.empty()) return VELM_OK;
    TRACE_FAIL_W(lpwszFunction, u"Check stores", u"no store", E_INVALIDARG);
    return E_INVALIDARG;
}

// The two-call convention of the message functions: the length, then the bytes into a zeroed
// new[] buffer one byte longer, so that the result ends in a zero byte its length does not count.
using PFN_FETCH = BOOL (*)(const void* pvContext, BYTE* pbOut, DWORD* pcbOut);

// Both outputs are written in the success path alone, so after a failure the caller's pointer and
// length still hold what they held before. The caller takes over a new[] array.
ErrorCode FetchZeroTerminated(LPCWSTR lpwszFunction, LPCWSTR lpwszStep, PFN_FETCH pfnFetch,
                              const void* pvContext, BYTE** ppbOut, DWORD* pcbOut)
{
    DWORD cbOut = 0;
    if (!pfnFetch(pvContext, nullptr, &cbOut)) {
        // The error is read before tracing, since a later call could replace the thread's last
        // error.
        const ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(lpwszFunction, lpwszStep, u"length", nResult);
        return nResult;
    }
    // The addition is done in size_t so that a length near the DWORD limit does not wrap to a tiny
    // allocation where size_t is wider. For a length of 0 this still gives a one-byte buffer.
    std::unique_ptr<BYTE[]> out(new (std::nothrow) BYTE[static_cast<size_t>(cbOut) + 1]());
    if (!out) {
        TRACE_FAIL_W(lpwszFunction, u"New memory", u"", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // The same cbOut now goes in as the capacity and comes back as the bytes really written. The
    // extra byte is not offered to the function, so it cannot be filled with data.
    if (!pfnFetch(pvContext, out.get(), &cbOut)) {
        const ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(lpwszFunction, lpwszStep, u"", nResult);
        return nResult;
    }
    // The first length may be an upper bound, as it can be for decryption with padding. With a
    // first answer of 112 and a second of 100, the terminator belongs at index 100 and the caller
    // gets a length of 100.
    out[cbOut] = 0;
    *ppbOut = out.release();
    *pcbOut = cbOut;
    return VELM_OK;
}

// Plaintexts and envelopes are for their owner only.
constexpr mode_t kOutputMode = 0600;

// Keeps the output only when the operation succeeded and all of it reached the file.
ErrorCode FinishOutput(LPCWSTR lpwszFunction, CNewOutputFile& output, ErrorCode nResult)
{
    // Takes the operation's result in and gives the final one back, so callers return this value
    // and not their own nResult. ERROR_WRITE_FAULT is the code supplied for output that could not
    // be completed.
    const ErrorCode nFinished = output.Finish(nResult, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    // An operation that failed earlier has been traced where it happened; a trace is added here
    // just for a failure that first shows up while finishing.
    if (nResult == VELM_OK && nFinished != VELM_OK)
        TRACE_FAIL_W(lpwszFunction, u"CloseHandle", u"output", nFinished);
    return nFinished;
}

// Creates the output file of a file direction; its failure is traced and returned. A staged
// output bears its name only once it is whole.
ErrorCode CreateOutputFile(LPCWSTR lpwszFunction, LPCWSTR lpwszPath, CNewOutputFile& output,
                           bool fStaged = false)
{
    // fStaged is passed through unchanged: encryption leaves it false and decryption sets it, so
    // that a partly written plaintext does not appear under the requested name.
    ErrorCode nResult = CreateOutput(lpwszPath, output, kOutputMode, fStaged);
    // Made new as CREATE_NEW makes a file, and refused in its terms when the name exists.
    if (nResult == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS))
        nResult = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    if (nResult != VELM_OK) TRACE_FAIL_W(lpwszFunction, u"CreateFileW", lpwszPath, nResult);
    return nResult;
}

// Lets unique_ptr close a message on every return path, and lets the file functions close it early
// with reset().
struct CryptMsgClose_ {
    void operator()(HCRYPTMSG h) const { CryptMsgClose(h); }
};
using CryptMsgPtr = std::unique_ptr<CryptMsgObject, CryptMsgClose_>;

// The recipient encode records of one file envelope, released with the function that fills
// them.
class CRecipientRecords {
public:
    // The records start zeroed, which RelaseCMSRecipientInfo recognises as holding nothing. If the
    // third of five certificates fails, the destructor frees the first two records and passes over
    // the other three.
    explicit CRecipientRecords(size_t c) : m_records(c, CMSG_RECIPIENT_ENCODE_INFO{}) {}
    ~CRecipientRecords()
    {
        for (CMSG_RECIPIENT_ENCODE_INFO& record : m_records)
            RelaseCMSRecipientInfo(&record);
    }
    // The records hold raw owning pointers, so a copy would free the same key and identifier
    // arrays twice.
    CRecipientRecords(const CRecipientRecords&) = delete;
    CRecipientRecords& operator=(const CRecipientRecords&) = delete;
    std::vector<CMSG_RECIPIENT_ENCODE_INFO> m_records;
};

// Reads a file whole in 4 MiB blocks into pfnBlock, the block that reaches its size final. An
// empty file gives one final block of 0 bytes, or fails with E_FAIL when it has nothing to say.
ErrorCode FeedFile(LPCWSTR lpwszFunction, LPCWSTR lpwszPath, bool fRefuseEmpty,
                   PFN_ENVELOPE_BLOCK pfnBlock, void* pvArg)
{
    // The handle belongs to this local object and must outlive the block loop below, which reads
    // through file.Handle().
    SourceFile file;
    if (const ErrorCode nResult = file.Open(lpwszPath); nResult != VELM_OK) {
        TRACE_FAIL_W(lpwszFunction, u"CreateFileW", lpwszPath, nResult);
        return nResult;
    }
    TraceNumberW(lpwszFunction, u"file size", static_cast<long long>(file.Size()));
    // The two directions differ here: an empty plaintext is legitimate content, while an empty
    // envelope has no header to decode.
    if (file.Size() == 0 && fRefuseEmpty) {
        TRACE_FAIL_W(lpwszFunction, u"GetFileSizeEx", u"empty file", E_FAIL);
        return E_FAIL;
    }
    // A file of 9 MiB arrives as blocks of 4, 4 and 1 MiB with the third marked final; one of
    // exactly 8 MiB has its second block marked final, with no empty block after it.
    const ErrorCode nResult = FeedFileHandleInBlocks(file.Handle(), file.Size(),
                                                     ENVELOPE_FILE_BLOCK_SIZE, pfnBlock, pvArg);
    if (FAILED(nResult)) TRACE_FAIL_W(lpwszFunction, u"ReadFile", lpwszPath, nResult);
    return nResult;
}

// The block function for encoding. Its argument is the message handle itself, since nothing else
// has to be remembered between blocks. A failed HRESULT returned from here is what stops the
// feeding.
HRESULT UpdateWithBlock(void* pvArg, const BYTE* pbData, DWORD cbData, BOOL fFinal)
{
    if (CryptMsgUpdate(static_cast<HCRYPTMSG>(pvArg), pbData, cbData, fFinal)) return S_OK;
    const ErrorCode nResult = LastErrorCode();
    TRACE_FAIL_W(u"ProcessPlaintextFile", u"CryptMsgUpdate", u"", nResult);
    return nResult;
}

// State shared by the block calls of one decryption. The message and the stores are borrowed from
// the caller of ProcessEnvelopeFile, and fChosen goes from false to true once, when a recipient's
// key has been given to the message.
struct EnvelopeFeed {
    HCRYPTMSG hMsg;
    const std::vector<HCERTSTORE>* pStores;
    bool fChosen;
};

// Asks for a parameter of the message into a new buffer: size, then bytes.
ErrorCode GetMsgParam(HCRYPTMSG hMsg, DWORD dwParamType, DWORD dwIndex,
                      std::unique_ptr<BYTE[]>& buffer)
{
    // The caller must keep the buffer as long as it uses the structure inside, because the
    // pointers in a returned CMSG structure lead into that same buffer.
    DWORD cb = 0;
    if (!CryptMsgGetParam(hMsg, dwParamType, dwIndex, nullptr, &cb)) return LastErrorCode();
    // At least one byte is allocated, so a parameter of size 0 still gives a non-null pointer for
    // the second call, which would otherwise be taken as another size query.
    buffer.reset(new (std::nothrow) BYTE[cb > 0 ? cb : 1]());
    if (!buffer) return E_OUTOFMEMORY;
    if (!CryptMsgGetParam(hMsg, dwParamType, dwIndex, buffer.get(), &cb)) return LastErrorCode();
    return VELM_OK;
}

// Once the header has been read: the first recipient entry whose certificate and key the
// stores hold opens the message.
ErrorCode ChooseRecipientAndDecrypt(EnvelopeFeed& feed)
{
    DWORD cRecipients = 0;
    DWORD cbParam = sizeof(cRecipients);
    if (!CryptMsgGetParam(feed.hMsg, CMSG_RECIPIENT_COUNT_PARAM, 0, &cRecipients, &cbParam)) {
        const ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(u"ProcessEnvelopeFile", u"CryptMsgGetParam", u"CMSG_RECIPIENT_COUNT_PARAM",
                     nResult);
        return nResult;
    }
    TraceNumberW(u"ProcessEnvelopeFile", u"recipients", cRecipients);
    // This value stands if the message lists no recipients at all; otherwise it is replaced by the
    // result of the entry tried last.
    ErrorCode nResult = E_FAIL;
    for (DWORD i = 0; i < cRecipients; ++i) {
        std::unique_ptr<BYTE[]> info;
        // Failing to read an entry ends the search at once, unlike failing to find its
        // certificate, since it points to the message and not to the stores.
        nResult = GetMsgParam(feed.hMsg, CMSG_CMS_RECIPIENT_INFO_PARAM, i, info);
        if (nResult != VELM_OK) {
            TRACE_FAIL_W(u"ProcessEnvelopeFile", u"CryptMsgGetParam",
                         u"CMSG_CMS_RECIPIENT_INFO_PARAM", nResult);
            return nResult;
        }
        PCCERT_CONTEXT pCert = nullptr;
        HCRYPTPROV hProv = 0;
        DWORD dwKeySpec = 0;
        nResult = GetCertofRecipient(reinterpret_cast<const CMSG_CMS_RECIPIENT_INFO*>(info.get()),
                                     *feed.pStores, &pCert, &hProv, &dwKeySpec);
        // Being unable to open one entry is normal in an envelope for several people. With three
        // entries of which the second is ours, index 0 is passed over, index 1 opens the message
        // and index 2 is not looked at.
        if (nResult != VELM_OK) continue;
        // Ownership of both results is taken right after success, so the certificate and the
        // provider are released whether the control call below succeeds or returns an error.
        const CertContextPtr cert(pCert);
        const CryptProvHandle prov(hProv);
        TraceNumberW(u"ProcessEnvelopeFile", u"recipient index", i);
        // The index has to be that of the entry just matched, because it tells the message which
        // encrypted session key to open with this private key.
        const CMSG_CTRL_DECRYPT_PARA para{sizeof(para), hProv, dwKeySpec, i};
        if (!CryptMsgControl(feed.hMsg, 0, CMSG_CTRL_DECRYPT, &para)) {
            nResult = LastErrorCode();
            // A message that is already decrypted has what this call was to provide, so that code
            // counts as success. Another error ends the search without trying the remaining
            // entries.
            if (nResult != CRYPT_E_ALREADY_DECRYPTED) {
                TRACE_FAIL_W(u"ProcessEnvelopeFile", u"CryptMsgControl", u"CMSG_CTRL_DECRYPT",
                             nResult);
                return nResult;
            }
        }
        // Set just after the key was accepted, so that later blocks skip the header query and do
        // not ask for decryption a second time.
        feed.fChosen = true;
        return VELM_OK;
    }
    TRACE_FAIL_W(u"ProcessEnvelopeFile", u"GetCertofRecipient", u"no recipient opens", nResult);
    return nResult;
}

// The block function for decoding. The update comes first because the recipient entries can be
// read only from bytes the message has already been given. An envelope that fits in one block
// therefore gets its final update before its recipient is chosen.
HRESULT FeedEnvelopeBlock(void* pvArg, const BYTE* pbData, DWORD cbData, BOOL fFinal)
{
    auto& feed = *static_cast<EnvelopeFeed*>(pvArg);
    if (!CryptMsgUpdate(feed.hMsg, pbData, cbData, fFinal)) {
        const ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(u"ProcessEnvelopeFile", u"CryptMsgUpdate", u"", nResult);
        return nResult;
    }
    if (feed.fChosen) return S_OK;
    DWORD cbParam = 0;
    // A size query used as a probe: the algorithm itself is not needed, but its being available
    // shows that the header has been parsed and the recipient entries can be read.
    if (!CryptMsgGetParam(feed.hMsg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &cbParam)) {
        const ErrorCode nResult = LastErrorCode();
        // The header spans more than the blocks read so far.
        if (nResult == CRYPT_E_STREAM_MSG_NOT_READY && !fFinal) return S_OK;
        // This is also reached when the header is still incomplete after the final block: no more
        // bytes will come, so waiting would let a truncated envelope pass as a success.
        TRACE_FAIL_W(u"ProcessEnvelopeFile", u"CryptMsgGetParam", u"CMSG_ENVELOPE_ALGORITHM_PARAM",
                     nResult);
        return nResult;
    }
    return ChooseRecipientAndDecrypt(feed);
}

} // namespace

ErrorCode GetEncryptionParameters(PCRYPT_ENCRYPT_MESSAGE_PARA* ppEncryptPara,
                                  LPCSTR pszContentEncryptionOID)
{
    TraceHelper th(u"GetEncryptionParameters");
    if (ppEncryptPara == nullptr || pszContentEncryptionOID == nullptr) return E_INVALIDARG;
    // Value-initialised, so the fields not set below are zero or null, among them the algorithm
    // parameters.
    auto* pPara = new (std::nothrow) CRYPT_ENCRYPT_MESSAGE_PARA{};
    if (pPara == nullptr) {
        TRACE_FAIL_W(u"GetEncryptionParameters", u"New memory", u"NULL == pPara", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    pPara->cbSize = sizeof(*pPara);
    pPara->dwMsgEncodingType = kEncoding;
    // Empty parameters: the message functions make the session key and the IV.
    pPara->ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(pszContentEncryptionOID);
    // Makes CryptEncryptMessage name recipients by key identifier instead of issuer and serial
    // number. It relies on CheckRecipients having established that each certificate yields one.
    // The OID string above is borrowed and must outlive this structure.
    pPara->dwFlags = CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG;
    *ppEncryptPara = pPara;
    return VELM_OK;
}

// Builds the record from separately owned pieces and gives them to *pRecipient at the very end. A
// failure on the way leaves the record as it was and frees the pieces through their unique_ptrs.
ErrorCode GetCMSRecipientsInfo(PCCERT_CONTEXT pCertContext, PCMSG_RECIPIENT_ENCODE_INFO pRecipient)
{
    TraceHelper th(u"GetCMSRecipientsInfo");
    if (pCertContext == nullptr || pRecipient == nullptr) return E_INVALIDARG;
    BYTE* pbKeyID = nullptr;
    DWORD cbKeyID = 0;
    ErrorCode nResult = GetCertSubjectKeyID(pCertContext, &pbKeyID, &cbKeyID);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"GetCMSRecipientsInfo", u"GetCertSubjectKeyID", u"", nResult);
        return nResult;
    }
    std::unique_ptr<BYTE[]> keyID(pbKeyID);
    const CRYPT_BIT_BLOB& publicKey = pCertContext->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    // The key is copied into its own new[] array so that the record does not depend on the
    // certificate context staying open, and so that RelaseCMSRecipientInfo can free it like the
    // identifier.
    std::unique_ptr<BYTE[]> publicKeyCopy(new (std::nothrow)
                                              BYTE[publicKey.cbData > 0 ? publicKey.cbData : 1]);
    std::unique_ptr<CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO> keyTrans(
        new (std::nothrow) CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO{});
    if (!publicKeyCopy || !keyTrans) {
        TRACE_FAIL_W(u"GetCMSRecipientsInfo", u"New memory", u"", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // With a length of 0 the source pointer may be null, which memcpy does not allow even when
    // nothing is to be copied.
    if (publicKey.cbData > 0) std::memcpy(publicKeyCopy.get(), publicKey.pbData, publicKey.cbData);
    keyTrans->cbSize = sizeof(CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO);
    keyTrans->KeyEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
    // From here on nothing can fail, so the arrays can be released from their owners into the
    // structure. The final 0 is the count of unused bits in the key's bit string.
    keyTrans->RecipientPublicKey = CRYPT_BIT_BLOB{publicKey.cbData, publicKeyCopy.release(), 0};
    keyTrans->RecipientId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
    keyTrans->RecipientId.KeyId = CRYPT_HASH_BLOB{cbKeyID, keyID.release()};
    pRecipient->dwRecipientChoice = CMSG_KEY_TRANS_RECIPIENT;
    pRecipient->pKeyTrans = keyTrans.release();
    return VELM_OK;
}

// Undoes GetCMSRecipientsInfo: two new[] arrays, then the structure. The algorithm OID is a
// constant and is not freed. Clearing pKeyTrans at the end makes a second call on the same record
// return early.
void RelaseCMSRecipientInfo(PCMSG_RECIPIENT_ENCODE_INFO pRecipient)
{
    TraceHelper th(u"RelaseCMSRecipientInfo");
    if (pRecipient == nullptr || pRecipient->dwRecipientChoice != CMSG_KEY_TRANS_RECIPIENT ||
        pRecipient->pKeyTrans == nullptr)
        return;
    PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO pKeyTrans = pRecipient->pKeyTrans;
    delete[] pKeyTrans->RecipientId.KeyId.pbData;
    pKeyTrans->RecipientId.KeyId = CRYPT_HASH_BLOB{};
    delete[] pKeyTrans->RecipientPublicKey.pbData;
    pKeyTrans->RecipientPublicKey = CRYPT_BIT_BLOB{};
    delete pKeyTrans;
    pRecipient->pKeyTrans = nullptr;
}

ErrorCode EncryptDatatoEnvelope(const std::vector<PCCERT_CONTEXT>& vecRecipientCerts,
                                const BYTE* pbData, DWORD cbData, BYTE** ppbEnvelope,
                                DWORD* pcbEnvelope, LPCSTR pszContentEncryptionOID)
{
    TraceHelper th(u"EncryptDatatoEnvelope");
    // A null data pointer is accepted together with a length of 0, which encrypts an empty
    // message.
    if (ppbEnvelope == nullptr || pcbEnvelope == nullptr || (pbData == nullptr && cbData > 0))
        return E_INVALIDARG;
    TraceNumberW(u"EncryptDatatoEnvelope", u"data length", cbData);
    ErrorCode nResult = CheckRecipients(u"EncryptDatatoEnvelope", vecRecipientCerts);
    if (nResult != VELM_OK) return nResult;
    PCRYPT_ENCRYPT_MESSAGE_PARA pPara = nullptr;
    nResult = GetEncryptionParameters(&pPara, pszContentEncryptionOID);
    if (nResult != VELM_OK) return nResult;
    // The structure is freed on return, after both calls of the lambda have used it.
    const std::unique_ptr<CRYPT_ENCRYPT_MESSAGE_PARA> para(pPara);
    // PFN_FETCH is a plain function pointer, so the lambda cannot capture; what it needs travels
    // in this structure through the void pointer. It lives until FetchZeroTerminated has returned.
    struct Context {
        PCRYPT_ENCRYPT_MESSAGE_PARA pPara;
        const std::vector<PCCERT_CONTEXT>* pCerts;
        const BYTE* pbData;
        DWORD cbData;
    } context{para.get(), &vecRecipientCerts, pbData, cbData};
    return FetchZeroTerminated(
        u"EncryptDatatoEnvelope", u"CryptEncryptMessage",
        [](const void* pv, BYTE* pbOut, DWORD* pcbOut) {
            const auto& c = *static_cast<const Context*>(pv);
            return CryptEncryptMessage(c.pPara, static_cast<DWORD>(c.pCerts->size()),
                                       const_cast<PCCERT_CONTEXT*>(c.pCerts->data()), c.pbData,
                                       c.cbData, pbOut, pcbOut);
        },
        &context, ppbEnvelope, pcbEnvelope);
}

ErrorCode DecryptEnvelopeData(const std::vector<HCERTSTORE>& vecStores, const BYTE* pbEnvelope,
                              DWORD cbEnvelope, BYTE** ppbData, DWORD* pcbData)
{
    TraceHelper th(u"DecryptEnvelopeData");
    if (pbEnvelope == nullptr || ppbData == nullptr || pcbData == nullptr) return E_INVALIDARG;
    ErrorCode nResult = CheckStores(u"DecryptEnvelopeData", vecStores);
    if (nResult != VELM_OK) return nResult;
    // All the stores are handed over together and crypt32 searches them for a certificate with a
    // private key. The file direction does this search itself in GetCertofRecipient.
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(para), kEncoding, static_cast<DWORD>(vecStores.size()),
                                    const_cast<HCERTSTORE*>(vecStores.data())};
    struct Context {
        CRYPT_DECRYPT_MESSAGE_PARA* pPara;
        const BYTE* pbEnvelope;
        DWORD cbEnvelope;
    } context{&para, pbEnvelope, cbEnvelope};
    return FetchZeroTerminated(
        u"DecryptEnvelopeData", u"CryptDecryptMessage",
        [](const void* pv, BYTE* pbOut, DWORD* pcbOut) {
            const auto& c = *static_cast<const Context*>(pv);
            // The last argument could receive the certificate that opened the envelope; null
            // declines it.
            return CryptDecryptMessage(c.pPara, c.pbEnvelope, c.cbEnvelope, pbOut, pcbOut, nullptr);
        },
        &context, ppbData, pcbData);
}

BOOL CmsgStreamOutputCallback(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL /*fFinal*/)
{
    TraceHelper th(u"CmsgStreamOutputCallback");
    auto* fp = static_cast<FILE*>(const_cast<void*>(pvArg));
    // An empty piece, such as a final call without data, has nothing to write and succeeds as long
    // as there is a stream.
    if (fp == nullptr || pbData == nullptr || cbData == 0) return fp != nullptr;
    // Cleared first, so that an ENOSPC left over from earlier work is not mistaken for the cause
    // of this write's failure.
    errno = 0;
    if (WriteAll(fp, pbData, cbData) != VELM_OK) {
        // The cause goes back to the message, which reports it instead of a bare abort.
        const DWORD dwError = errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
        TRACE_FAIL_W(u"CmsgStreamOutputCallback", u"WriteFile", u"", HRESULT_FROM_WIN32(dwError));
        // Set after the trace, so that nothing the tracing does can replace the code that crypt32
        // and then LastErrorCode will see.
        SetLastError(dwError);
        return FALSE;
    }
    return TRUE;
}

ErrorCode ProcessPlaintextFile(HCRYPTMSG hMsg, LPCWSTR lpwszPlainFile)
{
    TraceHelper th(u"ProcessPlaintextFile");
    if (hMsg == nullptr) return E_INVALIDARG;
    // An empty file still gets its final update, which closes the envelope.
    return FeedFile(u"ProcessPlaintextFile", lpwszPlainFile, false, &UpdateWithBlock, hMsg);
}

ErrorCode EncryptPlaintextFiletoEnvelopeFile(LPCWSTR lpwszPlainFile, LPCWSTR lpwszEnvelopeFile,
                                             const std::vector<PCCERT_CONTEXT>& vecRecipientCerts,
                                             LPCSTR pszContentEncryptionOID)
{
    TraceHelper th(u"EncryptPlaintextFiletoEnvelopeFile");
    if (lpwszPlainFile == nullptr || lpwszEnvelopeFile == nullptr ||
        pszContentEncryptionOID == nullptr)
        return E_INVALIDARG;
    TraceValueA("EncryptPlaintextFiletoEnvelopeFile", "content encryption",
                pszContentEncryptionOID);
    // The OIDs are compared by their text, not by pointer, so the caller may pass its own copy of
    // the string.
    if (std::strcmp(pszContentEncryptionOID, CMS_OID_RC4) != 0 &&
        std::strcmp(pszContentEncryptionOID, CMS_OID_DES_EDE3_CBC) != 0) {
        TRACE_FAIL_W(u"EncryptPlaintextFiletoEnvelopeFile", u"Check algorithm", u"not RC4 or 3DES",
                     CRYPT_E_UNKNOWN_ALGO);
        return CRYPT_E_UNKNOWN_ALGO;
    }
    ErrorCode nResult = CheckRecipients(u"EncryptPlaintextFiletoEnvelopeFile", vecRecipientCerts);
    if (nResult != VELM_OK) return nResult;

    // Declared before the message so that it is destroyed after it on every path: info points into
    // this vector and into the arrays its records own. The vector is not resized later, which
    // would move the records.
    CRecipientRecords records(vecRecipientCerts.size());
    for (size_t i = 0; i < vecRecipientCerts.size(); ++i) {
        nResult = GetCMSRecipientsInfo(vecRecipientCerts[i], &records.m_records[i]);
        if (nResult != VELM_OK) return nResult;
    }
    CMSG_ENVELOPED_ENCODE_INFO info{};
    info.cbSize = sizeof(info);
    info.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(pszContentEncryptionOID);
    info.cRecipients = static_cast<DWORD>(records.m_records.size());
    info.rgCmsRecipients = records.m_records.data();

    CNewOutputFile output;
    nResult = CreateOutputFile(u"EncryptPlaintextFiletoEnvelopeFile", lpwszEnvelopeFile, output);
    if (nResult != VELM_OK) return nResult;
    // Indefinite length lets encoding begin without the content size being stated, and crypt32
    // passes finished pieces to the callback, with the output stream as its argument.
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &CmsgStreamOutputCallback, output.Stream()};
    CryptMsgPtr msg(CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, &stream));
    if (!msg) {
        nResult = LastErrorCode();
        TRACE_FAIL_W(u"EncryptPlaintextFiletoEnvelopeFile", u"CryptMsgOpenToEncode", u"", nResult);
        // The file exists by now, so even this early failure goes through FinishOutput, which
        // discards it, instead of returning directly.
        return FinishOutput(u"EncryptPlaintextFiletoEnvelopeFile", output, nResult);
    }
    nResult = ProcessPlaintextFile(msg.get(), lpwszPlainFile);
    // The message goes first: its close may still hand out the last bytes.
    msg.reset();
    return FinishOutput(u"EncryptPlaintextFiletoEnvelopeFile", output, nResult);
}

// Tries the stores in their order and takes the first one where both the certificate and its
// private key are available. On success the caller owns the certificate context as well as the
// provider; on failure after the argument checks, the outputs are null and 0.
ErrorCode GetCertofRecipient(const CMSG_CMS_RECIPIENT_INFO* pRecipientInfo,
                             const std::vector<HCERTSTORE>& vecStores,
                             PCCERT_CONTEXT* ppCertContext, HCRYPTPROV* phProv, DWORD* pdwKeySpec)
{
    TraceHelper th(u"GetCertofRecipient");
    if (pRecipientInfo == nullptr || ppCertContext == nullptr || phProv == nullptr ||
        pdwKeySpec == nullptr)
        return E_INVALIDARG;
    *ppCertContext = nullptr;
    *phProv = 0;
    *pdwKeySpec = 0;
    // Key agreement and mail-list entries name no certificate of a store.
    if (pRecipientInfo->dwRecipientChoice != CMSG_KEY_TRANS_RECIPIENT ||
        pRecipientInfo->pKeyTrans == nullptr) {
        TRACE_FAIL_W(u"GetCertofRecipient", u"Check recipient", u"not key transport", E_FAIL);
        return E_FAIL;
    }
    // The whole identifier: issuer and serial number together name a certificate, as does a
    // key identifier.
    const CERT_ID& id = pRecipientInfo->pKeyTrans->RecipientId;
    ErrorCode nResult = E_FAIL;
    for (HCERTSTORE hStore : vecStores) {
        // Passing null as the previous certificate asks for the first match, so one candidate is
        // tried per store.
        CertContextPtr cert(
            CertFindCertificateInStore(hStore, kEncoding, 0, CERT_FIND_CERT_ID, &id, nullptr));
        if (!cert) continue;
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hProv = 0;
        DWORD dwKeySpec = 0;
        BOOL fCallerFree = FALSE;
        if (!CryptAcquireCertificatePrivateKey(cert.get(), 0, nullptr, &hProv, &dwKeySpec,
                                               &fCallerFree)) {
            // Kept as the result for later: if the first store holds the certificate without a
            // usable key and the second does not hold it, the caller gets this error and not
            // E_FAIL. The next store may have the same certificate with its key.
            nResult = LastErrorCode();
            TRACE_FAIL_W(u"GetCertofRecipient", u"CryptAcquireCertificatePrivateKey", u"", nResult);
            continue;
        }
        *ppCertContext = cert.release();
        *phProv = hProv;
        *pdwKeySpec = dwKeySpec;
        return VELM_OK;
    }
    TRACE_FAIL_W(u"GetCertofRecipient", u"CertFindCertificateInStore", u"no certificate with key",
                 nResult);
    return nResult;
}

ErrorCode ProcessEnvelopeFile(HCRYPTMSG hMsg, LPCWSTR lpwszEnvelopeFile,
                              const std::vector<HCERTSTORE>& vecStores)
{
    TraceHelper th(u"ProcessEnvelopeFile");
    if (hMsg == nullptr) return E_INVALIDARG;
    // Lives on this stack frame, which is enough because FeedFile returns after the last block.
    EnvelopeFeed feed{hMsg, &vecStores, false};
    return FeedFile(u"ProcessEnvelopeFile", lpwszEnvelopeFile, true, &FeedEnvelopeBlock, &feed);
}

// The output path comes first and the input path last, with the stores between them. Both are
// plain strings, so the compiler does not notice if they are exchanged.
ErrorCode DecryptEnvelopeFiletoPlaintextFile(LPCWSTR lpwszPlainFile,
                                             const std::vector<HCERTSTORE>& vecStores,
                                             LPCWSTR lpwszEnvelopeFile)
{
    TraceHelper th(u"DecryptEnvelopeFiletoPlaintextFile");
    if (lpwszPlainFile == nullptr || lpwszEnvelopeFile == nullptr) return E_INVALIDARG;
    ErrorCode nResult = CheckStores(u"DecryptEnvelopeFiletoPlaintextFile", vecStores);
    if (nResult != VELM_OK) return nResult;
    CNewOutputFile output;
    // Staged, because plaintext is written while later blocks are still unread: an error in the
    // last block must not leave the earlier part under the final name.
    nResult = CreateOutputFile(u"DecryptEnvelopeFiletoPlaintextFile", lpwszPlainFile, output, true);
    if (nResult != VELM_OK) return nResult;
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &CmsgStreamOutputCallback, output.Stream()};
    // A message type of 0 leaves the type to be read from the envelope's own header.
    CryptMsgPtr msg(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream));
    if (!msg) {
        nResult = LastErrorCode();
        TRACE_FAIL_W(u"DecryptEnvelopeFiletoPlaintextFile", u"CryptMsgOpenToDecode", u"", nResult);
        return FinishOutput(u"DecryptEnvelopeFiletoPlaintextFile", output, nResult);
    }
    nResult = ProcessEnvelopeFile(msg.get(), lpwszEnvelopeFile, vecStores);
    // Closed before finishing for the same reason as in encryption: the callback may still write
    // to the output's stream until then.
    msg.reset();
    return FinishOutput(u"DecryptEnvelopeFiletoPlaintextFile", output, nResult);
}
