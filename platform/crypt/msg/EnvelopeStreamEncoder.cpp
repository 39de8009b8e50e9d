// EnvelopedData written as the plaintext arrives. The header (recipients, content algorithm)
// is made at creation; the ciphertext follows in pieces of at most kSegment bytes, each its own
// OCTET STRING inside the constructed [0] when the length is indefinite.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/msg/BerReader.h"
#include "platform/crypt/msg/CmsCipher.h"
#include "platform/crypt/msg/CmsEncoding.h"
#include "platform/crypt/msg/CryptMsgStream.h"

#include <algorithm>
#include <new>

namespace {

// With one cipher block added, a length this size still fits in three bytes, so a piece header is
// the tag, 0x83 and three length bytes. From 16 MiB on it would need a sixth byte and
// kSegmentHeader would be too small.
constexpr size_t kSegment = 1u << 20;
// An OCTET STRING header for up to kSegment + one block.
constexpr DWORD kSegmentHeader = 5;
// Length octet 0x80 leaves the length open until two zero bytes close the value. AppendPrefix
// opens five such values, which is why the trailer has ten bytes; the two must change together.
constexpr BYTE kIndefiniteSequence[] = {0x30, 0x80};
constexpr BYTE kIndefiniteContext0[] = {0xA0, 0x80};
// Closes the ciphertext, EncryptedContentInfo, EnvelopedData, [0] and ContentInfo.
constexpr BYTE kIndefiniteTrailer[10] = {};

void Append(std::vector<BYTE>& v, const BYTE* pb, size_t cb)
{
    v.insert(v.end(), pb, pb + cb);
}

HRESULT AppendOid(std::vector<BYTE>& v, const char* pszOid)
{
    std::vector<BYTE> content;
    const HRESULT hr = OidToDer(pszOid, &content);
    if (SUCCEEDED(hr)) DerAppendTlv(v, BER_OID, content);
    return hr;
}

// Builds one recipient entry: version, recipient identifier, key algorithm, then the content key
// encrypted under that recipient's public key. The entry is added to set only once it is complete,
// so a failure leaves set as it was.
HRESULT EncodeRecipient(const CmsKeyTransRecipient& recipient, const CSecretBuffer& key,
                        std::vector<BYTE>& set)
{
    const CmsRecipientId& rid = recipient.rid;
    std::vector<BYTE> content;
    if (rid.dwIdChoice == CMS_RECIPIENT_ID_ISSUER_SERIAL) {
        // The issuer must be one whole encoded Name: it is copied into the message as it is.
        const BYTE* pb = rid.issuer.data();
        size_t cb = rid.issuer.size();
        BerTlv issuer;
        // A remainder in cb means bytes follow the Name; they would end up between issuer and
        // serial number and break the SEQUENCE.
        if (FAILED(ReadBerTlv(pb, cb, BER_SEQUENCE, &issuer)) || cb != 0 ||
            rid.serialNumber.empty())
            return E_INVALIDARG;
        content = {BER_INTEGER, 1, CMSG_KEY_TRANS_PKCS_1_5_VERSION};
        std::vector<BYTE> issuerAndSerial = rid.issuer;
        // The serial number is not reversed here, so it has to arrive in the byte order of an
        // encoded INTEGER.
        DerAppendTlv(issuerAndSerial, BER_INTEGER, rid.serialNumber);
        DerAppendTlv(content, BER_SEQUENCE, issuerAndSerial);
    } else if (rid.dwIdChoice == CMS_RECIPIENT_ID_KEY_IDENTIFIER) {
        if (rid.keyIdentifier.empty()) return E_INVALIDARG;
        content = {BER_INTEGER, 1, CMSG_KEY_TRANS_CMS_VERSION};
        // The tag is primitive [0], standing in place of the OCTET STRING tag, so the identifier
        // bytes follow it directly.
        DerAppendTlv(content, BER_CONTEXT_0, rid.keyIdentifier);
    } else {
        return E_INVALIDARG;
    }
    std::vector<BYTE> algorithm;
    HRESULT hr = AppendOid(algorithm, CMS_OID_RSA_ENCRYPTION);
    if (FAILED(hr)) return hr;
    // The RSA algorithm identifier carries an explicit NULL as its parameters, not an absent
    // field.
    const BYTE null[] = {BER_NULL, 0};
    Append(algorithm, null, sizeof(null));
    DerAppendTlv(content, BER_SEQUENCE, algorithm);
    std::vector<BYTE> encryptedKey;
    hr = EncryptKeyTransport(recipient.pPublicKey.get(), key, &encryptedKey);
    if (FAILED(hr)) return hr;
    DerAppendTlv(content, BER_OCTET_STRING, encryptedKey);
    DerAppendTlv(set, BER_SEQUENCE, content);
    return S_OK;
}

} // namespace

struct CEnvelopeStreamEncoder::State {
    const CmsContentCipher* pCipher = nullptr;
    EvpCipherCtxPtr ctx;
    // Pieces of the header whose lengths do not depend on the content.
    std::vector<BYTE> envelopedOid, version, recipientSet, dataOid, algorithmId;

    bool fStream = false;
    CMSG_STREAM_INFO stream{};
    bool fDefinite = false;        // lengths known in advance
    ULONGLONG cbPlainExpected = 0; // with fDefinite and a stream record
    // Plaintext bytes already given to the cipher. EncryptSegment derives each output size from
    // it, so it must advance with every successful encryption.
    ULONGLONG cbPlainSeen = 0;
    bool fStarted = false;
    bool fFinished = false;
    // First failure seen by the public Update, which returns it again on every later call.
    HRESULT hrFailed = S_OK;
    // Output waiting for the stream function; without a stream record, the ciphertext and
    // then the whole message.
    std::vector<BYTE> out;

    // Padding always adds at least one byte, so a full last block brings a whole extra one: with
    // 16-byte blocks, 20 bytes become 32 and 32 become 48. A block size of 1 means no padding.
    ULONGLONG CipherLength(ULONGLONG cbPlain) const
    {
        return pCipher->cbBlock == 1 ? cbPlain
                                     : (cbPlain / pCipher->cbBlock + 1) * pCipher->cbBlock;
    }
    // Everything before the ciphertext: definite lengths for cbCipher bytes of ciphertext, or
    // indefinite ones.
    void AppendPrefix(std::vector<BYTE>& v, bool fIndefinite, ULONGLONG cbCipher) const;
    HRESULT Emit(BOOL fFinal);
    HRESULT EncryptSegment(const BYTE* pb, size_t cb);
    HRESULT Update(const BYTE* pbData, DWORD cbData, BOOL fFinal);
};

void CEnvelopeStreamEncoder::State::AppendPrefix(std::vector<BYTE>& v, bool fIndefinite,
                                                 ULONGLONG cbCipher) const
{
    if (fIndefinite) {
        Append(v, kIndefiniteSequence, 2);
        Append(v, envelopedOid.data(), envelopedOid.size());
        Append(v, kIndefiniteContext0, 2);
        Append(v, kIndefiniteSequence, 2);
        Append(v, version.data(), version.size());
        Append(v, recipientSet.data(), recipientSet.size());
        Append(v, kIndefiniteSequence, 2);
        Append(v, dataOid.data(), dataOid.size());
        Append(v, algorithmId.data(), algorithmId.size());
        Append(v, kIndefiniteContext0, 2);
        return;
    }
    // Definite lengths are worked out from the inside out, since each header's own size depends on
    // the length it states. Every sum counts the inner header plus its content; the headers are
    // then written from the outside in, and the order of fields must match these sums.
    const ULONGLONG cbEci =
        dataOid.size() + algorithmId.size() + DerHeaderLength(cbCipher) + cbCipher;
    const ULONGLONG cbEnveloped =
        version.size() + recipientSet.size() + DerHeaderLength(cbEci) + cbEci;
    const ULONGLONG cbExplicit = DerHeaderLength(cbEnveloped) + cbEnveloped;
    const ULONGLONG cbContentInfo = envelopedOid.size() + DerHeaderLength(cbExplicit) + cbExplicit;
    DerAppendHeader(v, BER_SEQUENCE, cbContentInfo);
    Append(v, envelopedOid.data(), envelopedOid.size());
    DerAppendHeader(v, BER_CONSTRUCTED | BER_CONTEXT_0, cbExplicit);
    DerAppendHeader(v, BER_SEQUENCE, cbEnveloped);
    Append(v, version.data(), version.size());
    Append(v, recipientSet.data(), recipientSet.size());
    DerAppendHeader(v, BER_SEQUENCE, cbEci);
    Append(v, dataOid.data(), dataOid.size());
    Append(v, algorithmId.data(), algorithmId.size());
    // Here [0] is primitive and the ciphertext follows directly, unlike the constructed [0] of the
    // indefinite form, which holds separate OCTET STRINGs.
    DerAppendHeader(v, BER_CONTEXT_0, cbCipher);
}

// Hands the pending output to the stream function. An empty buffer is skipped except on the final
// call, which must still tell the receiver that the message has ended.
HRESULT CEnvelopeStreamEncoder::State::Emit(BOOL fFinal)
{
    if (!fStream || (out.empty() && !fFinal)) return S_OK;
    // Cleared first so that an old error code is not taken for the callback's. A callback that
    // fails without setting one gives E_ABORT.
    SetLastError(ERROR_SUCCESS);
    const BOOL fOk =
        stream.pfnStreamOutput(stream.pvArg, out.data(), static_cast<DWORD>(out.size()), fFinal);
    // The bytes are dropped whether or not the callback succeeded, so it has to use or copy them
    // before it returns.
    out.clear();
    if (fOk) return S_OK;
    const DWORD e = GetLastError();
    return e != ERROR_SUCCESS ? HRESULT_FROM_WIN32(e) : E_ABORT;
}

HRESULT CEnvelopeStreamEncoder::State::EncryptSegment(const BYTE* pb, size_t cb)
{
    // Encryption holds back only a partial block, so the output length is known in advance and
    // the piece's header can go first.
    const ULONGLONG cbBlock = pCipher->cbBlock;
    // Whole blocks complete after this input minus those complete before it. With 16-byte blocks,
    // 10 bytes seen and 30 more give 32 - 0 = 32; 5 more after that give 32 - 32 = 0, and then no
    // piece header is written.
    const size_t cbOut = static_cast<size_t>((cbPlainSeen + cb) / cbBlock * cbBlock -
                                             cbPlainSeen / cbBlock * cbBlock);
    const bool fPieces = fStream && !fDefinite;
    const size_t at = out.size();
    out.resize(at + kSegmentHeader + cbOut);
    size_t cbHeader = 0;
    if (fPieces && cbOut > 0) cbHeader = DerWriteHeader(out.data() + at, BER_OCTET_STRING, cbOut);
    int outl = 0;
    // The header already states cbOut, so any other output length is treated as a failure. The
    // cast to int holds because Update passes at most kSegment bytes.
    if (EVP_EncryptUpdate(ctx.get(), out.data() + at + cbHeader, &outl, pb, static_cast<int>(cb)) !=
            1 ||
        static_cast<size_t>(outl) != cbOut)
        return NTE_FAIL;
    // Cuts off the header room that was not used, so the next piece follows without a gap.
    out.resize(at + cbHeader + cbOut);
    cbPlainSeen += cb;
    return S_OK;
}

HRESULT CEnvelopeStreamEncoder::State::Update(const BYTE* pbData, DWORD cbData, BOOL fFinal)
{
    if (fFinished) return CRYPT_E_MSG_ERROR;
    if (cbData > 0 && pbData == nullptr) return E_INVALIDARG;
    // Compares with what is left, which cannot wrap because this same check keeps cbPlainSeen
    // within cbPlainExpected. With 100 expected and 90 seen, 11 more bytes are refused before any
    // of them is encrypted.
    if (fStream && fDefinite && cbData > cbPlainExpected - cbPlainSeen) return CRYPT_E_MSG_ERROR;
    // The prefix must come before any ciphertext, and is written by the first call even if that
    // call brings no data.
    if (fStream && !fStarted) {
        AppendPrefix(out, !fDefinite, CipherLength(cbPlainExpected));
        fStarted = true;
    }
    for (size_t done = 0; done < cbData;) {
        const size_t cb = std::min<size_t>(kSegment, cbData - done);
        HRESULT hr = EncryptSegment(pbData + done, cb);
        // Passing output on at this size keeps the buffer bounded however large cbData is. Without
        // a stream function Emit does nothing and the ciphertext keeps collecting in out.
        if (SUCCEEDED(hr) && out.size() >= kSegment) hr = Emit(FALSE);
        if (FAILED(hr)) return hr;
        done += cb;
    }
    if (!fFinal) return Emit(FALSE);

    // The prefix has already promised a ciphertext length based on the expected size, so too
    // little plaintext cannot be closed off as a valid message.
    if (fStream && fDefinite && cbPlainSeen != cbPlainExpected) return CRYPT_E_MSG_ERROR;
    BYTE rgbLast[EVP_MAX_BLOCK_LENGTH];
    int cbLast = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), rgbLast, &cbLast) != 1) return NTE_FAIL;
    ctx.reset();
    fFinished = true;
    if (!fStream) {
        // The whole message in DER: the prefix goes in front of the ciphertext kept so far.
        Append(out, rgbLast, static_cast<size_t>(cbLast));
        std::vector<BYTE> message;
        message.reserve(out.size() + 64 + recipientSet.size());
        // Only now is the ciphertext length known, padding included, so the definite prefix can be
        // computed exactly.
        AppendPrefix(message, false, out.size());
        Append(message, out.data(), out.size());
        out = std::move(message);
        return S_OK;
    }
    // In the indefinite form the last padded block is a piece of its own and needs a header. In
    // the definite form it simply continues the ciphertext.
    if (!fDefinite && cbLast > 0) DerAppendHeader(out, BER_OCTET_STRING, cbLast);
    Append(out, rgbLast, static_cast<size_t>(cbLast));
    if (!fDefinite) Append(out, kIndefiniteTrailer, sizeof(kIndefiniteTrailer));
    return Emit(TRUE);
}

CEnvelopeStreamEncoder::CEnvelopeStreamEncoder(std::unique_ptr<State> pState)
    : m_p(std::move(pState))
{
}

CEnvelopeStreamEncoder::~CEnvelopeStreamEncoder() = default;

HRESULT CEnvelopeStreamEncoder::Create(const CmsEnvelopeEncodeInfo& info,
                                       const CMSG_STREAM_INFO* pStreamInfo,
                                       std::unique_ptr<CEnvelopeStreamEncoder>* ppEncoder)
{
    if (ppEncoder == nullptr || info.recipients.empty()) return E_INVALIDARG;
    if (pStreamInfo != nullptr && pStreamInfo->pfnStreamOutput == nullptr) return E_INVALIDARG;
    try {
        auto p = std::make_unique<State>();
        p->pCipher = FindContentCipher(info.contentEncryptionOid);
        if (p->pCipher == nullptr) return CRYPT_E_UNKNOWN_ALGO;
        if (pStreamInfo != nullptr) {
            p->fStream = true;
            // The record is copied, but whatever pvArg points to stays the caller's and must last
            // as long as output can be delivered.
            p->stream = *pStreamInfo;
            p->fDefinite = pStreamInfo->cbContent != CMSG_INDEFINITE_LENGTH;
            p->cbPlainExpected = p->fDefinite ? pStreamInfo->cbContent : 0;
        }
        // The content key is a local of this function; afterwards the encoder keeps only the
        // cipher context. All recipients therefore have to be encoded before Create returns.
        CSecretBuffer key;
        HRESULT hr = StartContentEncryption(*p->pCipher, &key, &p->ctx, &p->algorithmId);
        if (FAILED(hr)) return hr;

        std::vector<BYTE> recipients;
        bool fAllV0 = true;
        for (const CmsKeyTransRecipient& r : info.recipients) {
            hr = EncodeRecipient(r, key, recipients);
            if (FAILED(hr)) return hr;
            // A single recipient named by key identifier is enough to raise the version of the
            // whole EnvelopedData to V2.
            fAllV0 = fAllV0 && r.rid.dwIdChoice == CMS_RECIPIENT_ID_ISSUER_SERIAL;
        }
        DerAppendTlv(p->recipientSet, BER_SET, recipients);
        const BYTE version[] = {
            BER_INTEGER, 1, fAllV0 ? BYTE{CMSG_ENVELOPED_DATA_V0} : BYTE{CMSG_ENVELOPED_DATA_V2}};
        Append(p->version, version, sizeof(version));
        hr = AppendOid(p->envelopedOid, CMS_OID_ENVELOPED_DATA);
        if (SUCCEEDED(hr)) hr = AppendOid(p->dataOid, CMS_OID_DATA);
        if (FAILED(hr)) return hr;
        // Room for a nearly full buffer plus one more segment and the prefix, so that streaming
        // seldom has to reallocate.
        if (p->fStream) p->out.reserve(2 * kSegment + p->recipientSet.size() + 256);
        ppEncoder->reset(new CEnvelopeStreamEncoder(std::move(p)));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CEnvelopeStreamEncoder::Update(const BYTE* pbData, DWORD cbData, BOOL fFinal)
{
    if (FAILED(m_p->hrFailed)) return m_p->hrFailed;
    HRESULT hr;
    try {
        hr = m_p->Update(pbData, cbData, fFinal);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    // After a failure the cipher may have moved on and output may already be delivered, so a retry
    // could not continue the message. The context and pending output are released and the error is
    // kept.
    if (FAILED(hr)) {
        m_p->hrFailed = hr;
        m_p->ctx.reset();
        m_p->out.clear();
    }
    return hr;
}

// Lends a pointer into the encoder's own buffer, valid only until the next Update or the encoder's
// destruction. With a stream function the output went there, so this call reports not ready even
// after the end.
HRESULT CEnvelopeStreamEncoder::GetContent(const BYTE** ppbContent, size_t* pcbContent) const
{
    if (ppbContent == nullptr || pcbContent == nullptr) return E_INVALIDARG;
    if (m_p->fStream || !m_p->fFinished) return CRYPT_E_STREAM_MSG_NOT_READY;
    *ppbContent = m_p->out.data();
    *pcbContent = m_p->out.size();
    return S_OK;
}
