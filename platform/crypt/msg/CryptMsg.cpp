// The crypt32 message functions for enveloped messages: handles around the streaming engine,
// recipients from certificate contexts and CERT_IDs, session keys unwrapped by provider keys.
#include "platform/crypt/msg/CryptMsg.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/encode/SignedMessage.h"
#include "platform/crypt/msg/FlatWriter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// The object behind an HCRYPTMSG. A handle returned by an open function has exactly one of the
// three engines set, and the functions taking a handle choose their path by testing which one it
// is.
struct CryptMsgObject {
    static constexpr DWORD kMagic = 0x4D534743; // guards against handles that are not ours
    DWORD dwMagic = kMagic;
    std::unique_ptr<CEnvelopeStreamEncoder> encoder;
    std::unique_ptr<CEnvelopeStreamDecoder> decoder;
    std::unique_ptr<crypt_detail::CSignedMessageDecoder> signedDecoder;
};

namespace {

using crypt_detail::CFlatWriter;
using crypt_detail::ReturnBytes;
using crypt_detail::ReturnFlat;

// Stores the HRESULT itself as the last error, so a caller sees 0x80070057 for E_INVALIDARG and
// not the Win32 code 87. The FALSE result lets BOOL functions fail in one statement.
BOOL FailWith(HRESULT hr)
{
    SetLastError(static_cast<DWORD>(hr));
    return FALSE;
}

// Must be called right after the failing call, before anything else can change the last error.
// Win32 code 2 becomes 0x80070002, and a last error of 0 becomes E_FAIL so that a failure is not
// turned into success.
HRESULT LastErrorHr()
{
    const DWORD e = GetLastError();
    return e != ERROR_SUCCESS ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

// Gives null for a null handle as well as for one without the mark, so callers need a single test.
CryptMsgObject* FromHandle(HCRYPTMSG h)
{
    return h != nullptr && h->dwMagic == CryptMsgObject::kMagic ? h : nullptr;
}

// Tests one bit only, because callers commonly combine it with X509_ASN_ENCODING in the same
// value.
bool IsPkcs7Encoding(DWORD dwEncoding)
{
    return (dwEncoding & PKCS_7_ASN_ENCODING) != 0;
}

// CryptoAPI keeps integers such as serial numbers with the least significant byte first, while the
// encoding has the most significant first. The serial 01 02 03 in a message is 03 02 01 in a
// CryptoAPI blob, and the same reversal serves both directions.
std::vector<BYTE> Reversed(const BYTE* pb, DWORD cb)
{
    std::vector<BYTE> v(pb, pb + cb);
    std::reverse(v.begin(), v.end());
    return v;
}

// The bits are the content of the certificate's public key field, which for RSA is the PKCS#1
// RSAPublicKey structure. The key's algorithm identifier is not consulted: bits of another kind
// fail to parse and give NTE_BAD_PUBLIC_KEY. d2i moves the pointer it is given, hence the local
// copy p.
HRESULT RsaPublicKey(const CRYPT_BIT_BLOB& bits, EvpPkeyPtr* pKey)
{
    const unsigned char* p = bits.pbData;
    pKey->reset(p != nullptr
                    ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(bits.cbData))
                    : nullptr);
    return *pKey ? S_OK : NTE_BAD_PUBLIC_KEY;
}

// Copies everything it needs out of id, so the blobs only have to live until it returns. On
// failure pRecipient may be partly filled.
HRESULT RecipientFromCertId(const CERT_ID& id, const CRYPT_BIT_BLOB& publicKey,
                            CmsKeyTransRecipient* pRecipient)
{
    CmsRecipientId& rid = pRecipient->rid;
    // The choice is carried over unconverted, which needs the CERT_ID and CMS_RECIPIENT_ID
    // constants for the two supported forms to have equal values. WriteRecipientParam and
    // OpenWithStores depend on the same match.
    rid.dwIdChoice = id.dwIdChoice;
    if (id.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
        const CERT_ISSUER_SERIAL_NUMBER& is = id.IssuerSerialNumber;
        if (is.Issuer.pbData == nullptr || is.SerialNumber.pbData == nullptr) return E_INVALIDARG;
        rid.issuer.assign(is.Issuer.pbData, is.Issuer.pbData + is.Issuer.cbData);
        // Only the serial is an integer and gets reversed; issuer and key identifier are byte
        // strings and keep their order.
        rid.serialNumber = Reversed(is.SerialNumber.pbData, is.SerialNumber.cbData);
    } else if (id.dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
        if (id.KeyId.pbData == nullptr) return E_INVALIDARG;
        rid.keyIdentifier.assign(id.KeyId.pbData, id.KeyId.pbData + id.KeyId.cbData);
    } else {
        return E_INVALIDARG;
    }
    return RsaPublicKey(publicKey, &pRecipient->pPublicKey);
}

// Issuer and serial from the certificate, or its key identifier property (the extension, or
// the SHA-1 of the public key when the certificate has none).
HRESULT RecipientFromCertificate(PCCERT_CONTEXT pCert, bool fKeyId,
                                 CmsKeyTransRecipient* pRecipient)
{
    if (pCert == nullptr || pCert->pCertInfo == nullptr) return E_INVALIDARG;
    const CERT_INFO& info = *pCert->pCertInfo;
    CERT_ID id{};
    std::vector<BYTE> keyId;
    if (fKeyId) {
        // The first call asks for the length and the second fetches the bytes.
        DWORD cb = 0;
        if (!CertGetCertificateContextProperty(pCert, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &cb))
            return LastErrorHr();
        keyId.resize(cb);
        if (!CertGetCertificateContextProperty(pCert, CERT_KEY_IDENTIFIER_PROP_ID, keyId.data(),
                                               &cb))
            return LastErrorHr();
        id.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
        // The blob points into keyId, which must therefore stay alive and keep its size until
        // RecipientFromCertId has copied it.
        id.KeyId = CRYPT_HASH_BLOB{cb, keyId.data()};
    } else {
        id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        // These blobs borrow the certificate's memory; nothing is copied until RecipientFromCertId
        // runs.
        id.IssuerSerialNumber.Issuer = info.Issuer;
        id.IssuerSerialNumber.SerialNumber = info.SerialNumber;
    }
    return RecipientFromCertId(id, info.SubjectPublicKeyInfo.PublicKey, pRecipient);
}

// When both recipient arrays are given, rgCmsRecipients is used and rgpRecipients is ignored.
// Records are appended as they are built, so after a failure the list may hold the earlier ones
// and should be dropped.
HRESULT RecipientsFromEncodeInfo(const CMSG_ENVELOPED_ENCODE_INFO& ei,
                                 std::vector<CmsKeyTransRecipient>* pRecipients)
{
    if (ei.cRecipients == 0 || (ei.rgCmsRecipients == nullptr && ei.rgpRecipients == nullptr))
        return E_INVALIDARG;
    for (DWORD i = 0; i < ei.cRecipients; ++i) {
        CmsKeyTransRecipient r;
        HRESULT hr;
        if (ei.rgCmsRecipients != nullptr) {
            const CMSG_RECIPIENT_ENCODE_INFO& e = ei.rgCmsRecipients[i];
            // Only key transport recipients can be written; one entry of another kind fails the
            // whole call.
            if (e.dwRecipientChoice != CMSG_KEY_TRANS_RECIPIENT || e.pKeyTrans == nullptr)
                return E_INVALIDARG;
            hr = RecipientFromCertId(e.pKeyTrans->RecipientId, e.pKeyTrans->RecipientPublicKey, &r);
        } else {
            const CERT_INFO* pInfo = ei.rgpRecipients[i];
            if (pInfo == nullptr) return E_INVALIDARG;
            // A CERT_INFO in the older array is always identified by issuer and serial; a key
            // identifier can only be chosen through rgCmsRecipients.
            CERT_ID id{};
            id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
            id.IssuerSerialNumber.Issuer = pInfo->Issuer;
            id.IssuerSerialNumber.SerialNumber = pInfo->SerialNumber;
            hr = RecipientFromCertId(id, pInfo->SubjectPublicKeyInfo.PublicKey, &r);
        }
        if (FAILED(hr)) return hr;
        pRecipients->push_back(std::move(r));
    }
    return S_OK;
}

// The String and Blob calls run even when pOut is null, so the writer is asked for the same pieces
// in the same order whether or not there is a structure to fill.
void WriteAlgorithm(CFlatWriter& w, const CmsAlgorithm& a, CRYPT_ALGORITHM_IDENTIFIER* pOut)
{
    const LPSTR psz = w.String(a.oid);
    const CRYPT_OBJID_BLOB parameters = w.Blob(a.parameters);
    if (pOut != nullptr) *pOut = CRYPT_ALGORITHM_IDENTIFIER{psz, parameters};
}

void WriteAlgorithmParam(CFlatWriter& w, const CmsAlgorithm& a)
{
    auto* p = static_cast<CRYPT_ALGORITHM_IDENTIFIER*>(w.Take(sizeof(CRYPT_ALGORITHM_IDENTIFIER)));
    WriteAlgorithm(w, a, p);
}

// Lays out the outer structure, then the key transport structure, then the variable data both lead
// to. Every request to the writer is made even when Take gives null; only the stores into the
// structures are skipped.
void WriteRecipientParam(CFlatWriter& w, const CmsRecipientInfo& r)
{
    auto* pOuter = static_cast<CMSG_CMS_RECIPIENT_INFO*>(w.Take(sizeof(CMSG_CMS_RECIPIENT_INFO)));
    // The pointer starts as null, and it stays null for key agreement, mail list and other
    // recipients, which report just their kind.
    if (pOuter != nullptr) *pOuter = CMSG_CMS_RECIPIENT_INFO{r.dwRecipientChoice, {nullptr}};
    if (r.dwRecipientChoice != CMSG_KEY_TRANS_RECIPIENT) return;
    auto* pKt =
        static_cast<CMSG_KEY_TRANS_RECIPIENT_INFO*>(w.Take(sizeof(CMSG_KEY_TRANS_RECIPIENT_INFO)));
    CERT_ID id{};
    id.dwIdChoice = r.rid.dwIdChoice;
    if (r.rid.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
        id.IssuerSerialNumber.Issuer = w.Blob(r.rid.issuer);
        // The stored serial is big-endian, so it is turned round into the CryptoAPI order a caller
        // can pass to a certificate search.
        id.IssuerSerialNumber.SerialNumber = w.Blob(
            Reversed(r.rid.serialNumber.data(), static_cast<DWORD>(r.rid.serialNumber.size())));
    } else {
        id.KeyId = w.Blob(r.rid.keyIdentifier);
    }
    CRYPT_ALGORITHM_IDENTIFIER algorithm{};
    WriteAlgorithm(w, r.keyEncryptionAlgorithm, &algorithm);
    const CRYPT_DATA_BLOB key = w.Blob(r.encryptedKey);
    // The outer structure was requested first, so this relies on pOuter being set whenever pKt is.
    if (pKt != nullptr) {
        *pKt = CMSG_KEY_TRANS_RECIPIENT_INFO{r.dwVersion, id, algorithm, key};
        pOuter->pKeyTrans = pKt;
    }
}

// Answers a query on an enveloped message being decoded. Fixed values and plain bytes go through
// ReturnBytes, structures with pointers through ReturnFlat. dwIndex matters for
// CMSG_CMS_RECIPIENT_INFO_PARAM only, and a failure from the decoder becomes the last error.
BOOL GetDecodeParam(CEnvelopeStreamDecoder& d, DWORD dwParamType, DWORD dwIndex, void* pvData,
                    DWORD* pcbData)
{
    HRESULT hr = S_OK;
    switch (dwParamType) {
    case CMSG_TYPE_PARAM: {
        // The type is known to be enveloped from the choice of decoder, but it is not reported
        // until the header has been read.
        if (!d.IsHeaderReady()) return FailWith(CRYPT_E_STREAM_MSG_NOT_READY);
        const DWORD dwType = CMSG_ENVELOPED;
        return ReturnBytes(&dwType, sizeof(dwType), pvData, pcbData);
    }
    case CMSG_VERSION_PARAM: {
        DWORD dwVersion = 0;
        hr = d.GetVersion(&dwVersion);
        return SUCCEEDED(hr) ? ReturnBytes(&dwVersion, sizeof(dwVersion), pvData, pcbData)
                             : FailWith(hr);
    }
    case CMSG_RECIPIENT_COUNT_PARAM:
    case CMSG_CMS_RECIPIENT_COUNT_PARAM: {
        DWORD c = 0;
        hr = d.GetRecipientCount(&c);
        return SUCCEEDED(hr) ? ReturnBytes(&c, sizeof(c), pvData, pcbData) : FailWith(hr);
    }
    case CMSG_INNER_CONTENT_TYPE_PARAM: {
        const std::string* pOid = nullptr;
        hr = d.GetInnerContentType(&pOid);
        // The length includes the terminating null: 1.2.840.113549.1.7.1 has 20 characters and is
        // returned as 21 bytes.
        return SUCCEEDED(hr) ? ReturnBytes(pOid->c_str(), pOid->size() + 1, pvData, pcbData)
                             : FailWith(hr);
    }
    case CMSG_ENVELOPE_ALGORITHM_PARAM: {
        const CmsAlgorithm* pAlgorithm = nullptr;
        hr = d.GetContentEncryptionAlgorithm(&pAlgorithm);
        if (FAILED(hr)) return FailWith(hr);
        // The algorithm belongs to the decoder, so the lambda must finish with it while the
        // message is open.
        return ReturnFlat(pvData, pcbData,
                          [&](CFlatWriter& w) { WriteAlgorithmParam(w, *pAlgorithm); });
    }
    case CMSG_CMS_RECIPIENT_INFO_PARAM: {
        const CmsRecipientInfo* pRecipient = nullptr;
        hr = d.GetRecipient(dwIndex, &pRecipient);
        if (FAILED(hr)) return FailWith(hr);
        return ReturnFlat(pvData, pcbData,
                          [&](CFlatWriter& w) { WriteRecipientParam(w, *pRecipient); });
    }
    case CMSG_CONTENT_PARAM: {
        const BYTE* pb = nullptr;
        size_t cb = 0;
        hr = d.GetContent(&pb, &cb);
        return SUCCEEDED(hr) ? ReturnBytes(pb, cb, pvData, pcbData) : FailWith(hr);
    }
    default: return FailWith(CRYPT_E_INVALID_MSG_TYPE);
    }
}

// Opens a decoded message with the first entry whose certificate and key the stores hold:
// CRYPT_E_NO_DECRYPT_CERT when they hold none, else the last decryption failure.
HRESULT OpenWithStores(const CRYPT_DECRYPT_MESSAGE_PARA& para, CEnvelopeStreamDecoder& decoder,
                       PCCERT_CONTEXT* ppCert)
{
    DWORD c = 0;
    HRESULT hr = decoder.GetRecipientCount(&c);
    if (FAILED(hr)) return hr;
    // Stays in place when no certificate with a usable key is found, and is replaced by each
    // decryption failure. With two failed attempts the caller sees the second error.
    HRESULT hrLast = CRYPT_E_NO_DECRYPT_CERT;
    for (DWORD i = 0; i < c; ++i) {
        const CmsRecipientInfo* pInfo = nullptr;
        hr = decoder.GetRecipient(i, &pInfo);
        if (FAILED(hr)) return hr;
        // Skipped entries still count, because i is the index in the full list that Decrypt
        // expects.
        if (pInfo->dwRecipientChoice != CMSG_KEY_TRANS_RECIPIENT) continue;
        // Declared outside the branch below because id points into it for all the store searches
        // of this recipient.
        std::vector<BYTE> serial = Reversed(pInfo->rid.serialNumber.data(),
                                            static_cast<DWORD>(pInfo->rid.serialNumber.size()));
        CERT_ID id{};
        id.dwIdChoice = pInfo->rid.dwIdChoice;
        if (id.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
            // The blob types have no const pointers, so the const is cast away; the blobs are only
            // used as search input.
            id.IssuerSerialNumber.Issuer =
                CERT_NAME_BLOB{static_cast<DWORD>(pInfo->rid.issuer.size()),
                               const_cast<BYTE*>(pInfo->rid.issuer.data())};
            id.IssuerSerialNumber.SerialNumber =
                CRYPT_INTEGER_BLOB{static_cast<DWORD>(serial.size()), serial.data()};
        } else {
            id.KeyId = CRYPT_HASH_BLOB{static_cast<DWORD>(pInfo->rid.keyIdentifier.size()),
                                       const_cast<BYTE*>(pInfo->rid.keyIdentifier.data())};
        }
        // Passing null as the previous certificate restarts the search in each store, so one
        // recipient tries at most one certificate per store.
        for (DWORD s = 0; s < para.cCertStore; ++s) {
            PCCERT_CONTEXT pCert =
                CertFindCertificateInStore(para.rghCertStore[s], para.dwMsgAndCertEncodingType, 0,
                                           CERT_FIND_CERT_ID, &id, nullptr);
            if (pCert == nullptr) continue;
            HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hProv = 0;
            DWORD dwKeySpec = 0;
            BOOL fFree = FALSE;
            if (!CryptAcquireCertificatePrivateKey(pCert, 0, nullptr, &hProv, &dwKeySpec, &fFree)) {
                CertFreeCertificateContext(pCert); // no key here: not a decryption certificate
                continue;
            }
            CCspContentKeyDecryptor key(hProv, dwKeySpec);
            hr = decoder.Decrypt(i, key);
            // The provider handle must outlive the Decrypt call that uses it through key, and it
            // is released only when CryptAcquireCertificatePrivateKey said the caller owns it.
            if (fFree) CryptReleaseContext(hProv, 0);
            if (SUCCEEDED(hr)) {
                *ppCert = pCert;
                // The certificate context is passed on unfreed, and the caller must release it. On
                // the other paths it is freed before the search goes on.
                return S_OK;
            }
            hrLast = hr;
            CertFreeCertificateContext(pCert);
        }
    }
    return hrLast;
}

} // namespace

// Unwraps the session key with a private key held by a CryptoAPI provider. It accepts only RSA key
// transport, and pKey is resized only after the decryption has succeeded.
HRESULT CCspContentKeyDecryptor::DecryptContentKey(const CmsRecipientInfo& recipient,
                                                   CSecretBuffer* pKey)
{
    if (pKey == nullptr) return E_INVALIDARG;
    if (recipient.dwRecipientChoice != CMSG_KEY_TRANS_RECIPIENT ||
        recipient.keyEncryptionAlgorithm.oid != CMS_OID_RSA_ENCRYPTION)
        return NTE_BAD_ALGID;
    HCRYPTKEY hKey = 0;
    if (!CryptGetUserKey(m_hProv, m_dwKeySpec, &hKey)) return LastErrorHr();
    CSecretBuffer buffer;
    // A failed allocation is kept in hr and not returned at once, so that control still reaches
    // CryptDestroyKey below.
    HRESULT hr = buffer.Resize(recipient.encryptedKey.size()) ? S_OK : E_OUTOFMEMORY;
    DWORD cb = static_cast<DWORD>(buffer.Size());
    if (SUCCEEDED(hr)) {
        // CryptDecrypt takes RSA ciphertext with the least significant byte first, the reverse of
        // its order in the message. The decrypted key comes out in normal order and is copied as
        // it is.
        std::reverse_copy(recipient.encryptedKey.begin(), recipient.encryptedKey.end(),
                          buffer.Data());
        // cb goes in as the ciphertext length and comes back as the key length, for example 256 in
        // and 16 out. The data is decrypted in place, so only the first cb bytes are the key.
        if (!CryptDecrypt(hKey, 0, TRUE, 0, buffer.Data(), &cb)) hr = LastErrorHr();
    }
    CryptDestroyKey(hKey);
    if (FAILED(hr)) return hr;
    // An empty result is tested first, so Resize is not called for it and the two failures keep
    // separate codes.
    if (cb == 0 || !pKey->Resize(cb)) return cb == 0 ? NTE_BAD_DATA : E_OUTOFMEMORY;
    std::memcpy(pKey->Data(), buffer.Data(), cb);
    return S_OK;
}

// Opens a message for encryption; only CMSG_ENVELOPED is supported. The recipients are converted
// and copied into info before the encoder is created. On failure the result is null and the reason
// is the last error.
HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD, DWORD dwMsgType,
                               const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                               PCMSG_STREAM_INFO pStreamInfo)
{
    if (!IsPkcs7Encoding(dwMsgEncodingType) || pvMsgEncodeInfo == nullptr) {
        FailWith(E_INVALIDARG);
        return nullptr;
    }
    if (dwMsgType != CMSG_ENVELOPED) {
        FailWith(CRYPT_E_INVALID_MSG_TYPE);
        return nullptr;
    }
    const auto& ei = *static_cast<const CMSG_ENVELOPED_ENCODE_INFO*>(pvMsgEncodeInfo);
    // Only data goes inside, and nothing beside the recipients is written.
    if ((pszInnerContentObjID != nullptr && std::string(pszInnerContentObjID) != CMS_OID_DATA) ||
        ei.ContentEncryptionAlgorithm.pszObjId == nullptr || ei.cCertEncoded != 0 ||
        ei.cCrlEncoded != 0 || ei.cAttrCertEncoded != 0 || ei.cUnprotectedAttr != 0) {
        FailWith(E_INVALIDARG);
        return nullptr;
    }
    try {
        CmsEnvelopeEncodeInfo info;
        info.contentEncryptionOid = ei.ContentEncryptionAlgorithm.pszObjId;
        HRESULT hr = RecipientsFromEncodeInfo(ei, &info.recipients);
        // Held by a unique_ptr so that an error or an exception frees the object; release then
        // passes it to the caller, who ends it with CryptMsgClose.
        auto msg = std::make_unique<CryptMsgObject>();
        if (SUCCEEDED(hr)) hr = CEnvelopeStreamEncoder::Create(info, pStreamInfo, &msg->encoder);
        if (FAILED(hr)) {
            FailWith(hr);
            return nullptr;
        }
        return msg.release();
    } catch (const std::bad_alloc&) {
        FailWith(E_OUTOFMEMORY);
        return nullptr;
    }
}

// Picks the engine from the message type. Type 0 and CMSG_ENVELOPED give the envelope decoder, and
// CMSG_SIGNED without stream info gives the signed one. CMSG_SIGNED with stream info falls through
// to the type check and fails with CRYPT_E_INVALID_MSG_TYPE.
HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD, DWORD dwMsgType, HCRYPTPROV_LEGACY,
                               PCERT_INFO, PCMSG_STREAM_INFO pStreamInfo)
{
    if (!IsPkcs7Encoding(dwMsgEncodingType)) {
        FailWith(E_INVALIDARG);
        return nullptr;
    }
    if (dwMsgType == CMSG_SIGNED && pStreamInfo == nullptr) {
        // Signatures are small and read whole; a detached one's content never comes here. A
        // signed message is not streamed.
        auto* msg = new (std::nothrow) CryptMsgObject;
        if (msg != nullptr)
            msg->signedDecoder.reset(new (std::nothrow) crypt_detail::CSignedMessageDecoder);
        if (msg == nullptr || !msg->signedDecoder) {
            delete msg;
            FailWith(E_OUTOFMEMORY);
            return nullptr;
        }
        return msg;
    }
    if (dwMsgType != 0 && dwMsgType != CMSG_ENVELOPED) {
        FailWith(CRYPT_E_INVALID_MSG_TYPE);
        return nullptr;
    }
    auto* msg = new (std::nothrow) CryptMsgObject;
    if (msg != nullptr) {
        // With stream info the decoder gets DEFAULT_MAX_WAITING as its second argument; without it
        // SIZE_MAX is passed, which sets no practical limit.
        msg->decoder.reset(new (std::nothrow) CEnvelopeStreamDecoder(
            pStreamInfo,
            pStreamInfo != nullptr ? CEnvelopeStreamDecoder::DEFAULT_MAX_WAITING : SIZE_MAX));
    }
    if (msg == nullptr || !msg->decoder) {
        delete msg;
        FailWith(E_OUTOFMEMORY);
        return nullptr;
    }
    return msg;
}

// Feeds the next part of the message to whichever engine the handle holds; fFinal marks the last
// part. The encoder and the decoders share this entry, so the same call takes plaintext on one
// handle and encoded bytes on another.
BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal)
{
    CryptMsgObject* msg = FromHandle(hCryptMsg);
    if (msg == nullptr) return FailWith(E_INVALIDARG);
    HRESULT hr = S_OK;
    try {
        // The last branch assumes a decoder, which holds because an open handle has exactly one
        // engine.
        hr = msg->signedDecoder ? msg->signedDecoder->Update(pbData, cbData, fFinal)
             : msg->encoder     ? msg->encoder->Update(pbData, cbData, fFinal)
                                : msg->decoder->Update(pbData, cbData, fFinal);
    } catch (const std::bad_alloc&) {
        // Callers expect a BOOL and a last error, so running out of memory is turned into an error
        // code here and does not leave as an exception.
        hr = E_OUTOFMEMORY;
    }
    return SUCCEEDED(hr) ? TRUE : FailWith(hr);
}

// Signed messages answer their own queries and enveloped ones go to GetDecodeParam. What remains
// is an encoder, which reports only its type and its content.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                      DWORD* pcbData)
{
    CryptMsgObject* msg = FromHandle(hCryptMsg);
    if (msg == nullptr || pcbData == nullptr) return FailWith(E_INVALIDARG);
    try {
        if (msg->signedDecoder)
            return msg->signedDecoder->GetParam(dwParamType, dwIndex, pvData, pcbData);
        if (msg->decoder)
            return GetDecodeParam(*msg->decoder, dwParamType, dwIndex, pvData, pcbData);
        if (dwParamType == CMSG_TYPE_PARAM) {
            const DWORD dwType = CMSG_ENVELOPED;
            return ReturnBytes(&dwType, sizeof(dwType), pvData, pcbData);
        }
        if (dwParamType != CMSG_CONTENT_PARAM) return FailWith(CRYPT_E_INVALID_MSG_TYPE);
        const BYTE* pb = nullptr;
        size_t cb = 0;
        const HRESULT hr = msg->encoder->GetContent(&pb, &cb);
        return SUCCEEDED(hr) ? ReturnBytes(pb, cb, pvData, pcbData) : FailWith(hr);
    } catch (const std::bad_alloc&) {
        return FailWith(E_OUTOFMEMORY);
    }
}

// The only control supported is CMSG_CTRL_DECRYPT on an enveloped message being decoded. A signed
// message or an encoder has no decoder set and gives CRYPT_E_CONTROL_TYPE.
BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD, DWORD dwCtrlType, const void* pvCtrlPara)
{
    CryptMsgObject* msg = FromHandle(hCryptMsg);
    if (msg == nullptr || pvCtrlPara == nullptr) return FailWith(E_INVALIDARG);
    if (dwCtrlType != CMSG_CTRL_DECRYPT || !msg->decoder) return FailWith(CRYPT_E_CONTROL_TYPE);
    const auto& para = *static_cast<const CMSG_CTRL_DECRYPT_PARA*>(pvCtrlPara);
    // Wraps the caller's provider handle for this one call. Nothing is released here, so the
    // handle stays the caller's to free.
    CCspContentKeyDecryptor key(para.hCryptProv, para.dwKeySpec);
    const HRESULT hr = msg->decoder->Decrypt(para.dwRecipientIndex, key);
    return SUCCEEDED(hr) ? TRUE : FailWith(hr);
}

namespace crypt_detail {

// Opens a store from a message handle passed as an untyped pointer. Only a signed message has one;
// an enveloped message fails with CRYPT_E_INVALID_MSG_TYPE.
HCERTSTORE OpenMessageCertStore(const void* pvMsg)
{
    CryptMsgObject* msg = FromHandle(static_cast<HCRYPTMSG>(const_cast<void*>(pvMsg)));
    if (msg == nullptr) {
        FailWith(E_INVALIDARG);
        return nullptr;
    }
    if (!msg->signedDecoder) {
        FailWith(CRYPT_E_INVALID_MSG_TYPE);
        return nullptr;
    }
    try {
        return msg->signedDecoder->OpenStore();
    } catch (const std::bad_alloc&) {
        FailWith(E_OUTOFMEMORY);
        return nullptr;
    }
}

} // namespace crypt_detail

// Closing null succeeds and does nothing. Otherwise the object is deleted together with its
// engine, so pointers obtained from that engine end here.
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg)
{
    if (hCryptMsg == nullptr) return TRUE;
    CryptMsgObject* msg = FromHandle(hCryptMsg);
    if (msg == nullptr) return FailWith(E_INVALIDARG);
    msg->dwMagic = 0;
    delete msg;
    return TRUE;
}

// Runs the whole encryption in one call: collect the recipients, create the encoder, feed all the
// data as the final part and copy the result out. A call made to learn the size does all of this
// too, and its ciphertext differs from that of the next call.
BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                         PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted,
                         DWORD cbToBeEncrypted, BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob)
{
    if (pEncryptPara == nullptr || pcbEncryptedBlob == nullptr || cRecipientCert == 0 ||
        rgpRecipientCert == nullptr || (cbToBeEncrypted > 0 && pbToBeEncrypted == nullptr) ||
        !IsPkcs7Encoding(pEncryptPara->dwMsgEncodingType) ||
        pEncryptPara->ContentEncryptionAlgorithm.pszObjId == nullptr ||
        pEncryptPara->dwInnerContentType != 0)
        return FailWith(E_INVALIDARG);
    try {
        CmsEnvelopeEncodeInfo info;
        info.contentEncryptionOid = pEncryptPara->ContentEncryptionAlgorithm.pszObjId;
        // One flag sets the identifier form for all recipients: key identifier when it is set,
        // issuer and serial otherwise.
        const bool fKeyId = (pEncryptPara->dwFlags & CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG) != 0;
        for (DWORD i = 0; i < cRecipientCert; ++i) {
            CmsKeyTransRecipient r;
            const HRESULT hr = RecipientFromCertificate(rgpRecipientCert[i], fKeyId, &r);
            // One certificate that cannot be used fails the call; no recipient is left out
            // silently.
            if (FAILED(hr)) return FailWith(hr);
            info.recipients.push_back(std::move(r));
        }
        // Each call encrypts under a new session key; the length is the same every time.
        std::unique_ptr<CEnvelopeStreamEncoder> encoder;
        HRESULT hr = CEnvelopeStreamEncoder::Create(info, nullptr, &encoder);
        if (SUCCEEDED(hr)) hr = encoder->Update(pbToBeEncrypted, cbToBeEncrypted, TRUE);
        const BYTE* pb = nullptr;
        size_t cb = 0;
        if (SUCCEEDED(hr)) hr = encoder->GetContent(&pb, &cb);
        if (FAILED(hr)) return FailWith(hr);
        // pb points into the encoder, so the bytes must be copied out before the encoder is
        // destroyed on return.
        return ReturnBytes(pb, cb, pbEncryptedBlob, pcbEncryptedBlob);
    } catch (const std::bad_alloc&) {
        return FailWith(E_OUTOFMEMORY);
    }
}

// Parses the complete message, opens it with a key found through the given stores, then copies the
// plaintext out. The order is fixed: the recipients are known only after Update, and the content
// is fetched only after a successful decryption.
BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,
                         DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted,
                         PCCERT_CONTEXT* ppXchgCert)
{
    // Cleared before the checks, so the caller finds null there after any failure.
    if (ppXchgCert != nullptr) *ppXchgCert = nullptr;
    if (pDecryptPara == nullptr || pcbDecrypted == nullptr || pbEncryptedBlob == nullptr ||
        (pDecryptPara->cCertStore > 0 && pDecryptPara->rghCertStore == nullptr) ||
        !IsPkcs7Encoding(pDecryptPara->dwMsgAndCertEncodingType))
        return FailWith(E_INVALIDARG);
    try {
        CEnvelopeStreamDecoder decoder(nullptr);
        HRESULT hr = decoder.Update(pbEncryptedBlob, cbEncryptedBlob, TRUE);
        PCCERT_CONTEXT pCert = nullptr;
        if (SUCCEEDED(hr)) hr = OpenWithStores(*pDecryptPara, decoder, &pCert);
        const BYTE* pb = nullptr;
        size_t cb = 0;
        if (SUCCEEDED(hr)) hr = decoder.GetContent(&pb, &cb);
        if (FAILED(hr)) {
            // pCert may still be null if parsing or the search failed; CertFreeCertificateContext
            // accepts null.
            CertFreeCertificateContext(pCert);
            return FailWith(hr);
        }
        const BOOL fOk = ReturnBytes(pb, cb, pbDecrypted, pcbDecrypted);
        // The certificate goes to the caller, who must then free it, only if it was asked for and
        // ReturnBytes succeeded. In the other cases the reference is dropped here.
        if (fOk && ppXchgCert != nullptr) {
            *ppXchgCert = pCert;
        } else {
            CertFreeCertificateContext(pCert);
        }
        return fOk;
    } catch (const std::bad_alloc&) {
        return FailWith(E_OUTOFMEMORY);
    }
}
