// EnvelopedData read as it arrives. The stream reader turns the input into BER events; the
// steps below follow the structure of the message. The small elements of the header are kept
// until complete and then read in memory; the ciphertext is decrypted piece by piece as it
// passes and never kept, except what arrives before the caller has chosen a recipient.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/msg/BerReader.h"
#include "platform/crypt/msg/CmsCipher.h"
#include "platform/crypt/msg/CmsEncoding.h"
#include "platform/crypt/msg/CryptMsgStream.h"

#include <algorithm>
#include <new>

namespace {

// The header elements kept whole (recipient set, algorithm) are small; this bounds them.
constexpr size_t kMaxHeaderElement = 4u << 20;
// Ciphertext is decrypted in pieces of at most this size.
constexpr size_t kChunk = 1u << 20;

// Each value names the element or end that OnEvent accepts next at the message's own level. For an
// element kept whole, the step stays put until its last byte is in, and OnElement then moves it
// on.
enum class Step {
    ContentInfo,
    ContentType,
    Explicit,
    Enveloped,
    Version,
    OriginatorOrRecipients,
    Recipients,
    EncryptedContentInfo,
    InnerContentType,
    ContentAlgorithm,
    EncryptedContent,
    Ciphertext,
    EndEncryptedContentInfo,
    UnprotectedOrEnd,
    EndExplicit,
    EndContentInfo,
    Done
};

// Where the encrypted content sits: ContentInfo, [0], EnvelopedData, EncryptedContentInfo, it.
constexpr DWORD kDepthEncryptedContent = 4;

// Keep gathers the raw bytes of an element for OnElement, Skip drops them. Both last until the End
// event at the depth where the element began, then Normal returns.
enum class Mode { Normal, Keep, Skip };

} // namespace

// All decoding state, carried from one Update to the next so that input may be cut at any byte.
// Update and Decrypt both drive it through Run; step says where the message stands, while
// fDecrypted decides whether Run may pass into the encrypted content.
struct CEnvelopeStreamDecoder::State {
    CEnvelopeStreamDecoder* pDecoder = nullptr; // handed to the header observer
    bool fStream = false;
    CMSG_STREAM_INFO stream{};
    size_t cbMaxWaiting = 0;
    ICmsEnvelopeHeaderObserver* pObserver = nullptr;

    CBerStreamReader reader;
    Step step = Step::ContentInfo;
    Mode mode = Mode::Normal;
    // Ends of nested elements lie deeper than this, so only the element's own End matches it.
    DWORD dwElementDepth = 0; // of the element kept or skipped
    std::vector<BYTE> element;

    bool fHeaderReady = false;
    DWORD dwVersion = 0;
    std::vector<CmsRecipientInfo> recipients;
    CmsAlgorithm contentAlgorithm;
    std::string innerContentType;

    EvpCipherCtxPtr ctx;
    bool fDecrypted = false;
    std::vector<BYTE> waiting; // input that arrived before the recipient was chosen
    std::vector<BYTE> chunk;   // decrypted output
    // Output of EVP_DecryptFinal_ex, held here from the end of the ciphertext until Finish sends
    // it with fFinal set. cbLast stays 0 when the message has no encrypted content.
    BYTE rgbLast[EVP_MAX_BLOCK_LENGTH] = {};
    int cbLast = 0;

    // Set while Run is active. It refuses an Update made from inside a callback, and tells Decrypt
    // that an outer Update will carry on with the remaining input.
    bool fRunning = false;
    bool fFinalSeen = false;
    // The first failure that ended the message; Update and Decrypt return it from then on.
    HRESULT hrFailed = S_OK;
    std::vector<BYTE> content; // the plaintext without a stream record

    // True from the moment the header is complete until Decrypt succeeds. Run then stops before
    // even the first byte of the encrypted content element is parsed, so the waiting bytes begin
    // exactly where the reader left off.
    bool Blocked() const
    {
        return !fDecrypted && (step == Step::EncryptedContent || step == Step::Ciphertext);
    }
    HRESULT Run(const BYTE* pb, size_t cb);
    HRESULT OnEvent(const BerEvent& ev);
    HRESULT OnElement(const BerEvent& ev);
    HRESULT OnCiphertext(const BerEvent& ev);
    HRESULT Output(const BYTE* pb, size_t cb, BOOL fFinal);
    HRESULT Finish();
    HRESULT CheckFinal() const;
    HRESULT Fail(HRESULT hr);

    // Starts keeping (or skipping) the element that begins with ev.
    HRESULT Take(const BerEvent& ev, Mode m)
    {
        mode = m;
        dwElementDepth = ev.dwDepth;
        element.clear();
        if (m == Mode::Keep) element.insert(element.end(), ev.pbRaw, ev.pbRaw + ev.cbRaw);
        return S_OK;
    }
    // A wrong kind of event means broken structure (CRYPT_E_ASN1_CORRUPT); an element that begins
    // with another identifier gives CRYPT_E_ASN1_BADTAG.
    static HRESULT Expect(const BerEvent& ev, BYTE bIdentifier)
    {
        if (ev.kind != BerEventKind::Begin) return CRYPT_E_ASN1_CORRUPT;
        return ev.header.Is(bIdentifier) ? S_OK : CRYPT_E_ASN1_BADTAG;
    }
    static HRESULT ExpectEnd(const BerEvent& ev)
    {
        return ev.kind == BerEventKind::End ? S_OK : CRYPT_E_ASN1_CORRUPT;
    }
};

// Pulls events from the reader until the input is used up or the state blocks. Blocked is tested
// before each event because OnEvent can change it: finishing the header blocks the loop, unless
// the observer has called Decrypt by then, in which case the loop goes straight on into the
// ciphertext.
HRESULT CEnvelopeStreamDecoder::State::Run(const BYTE* pb, size_t cb)
{
    while (!Blocked()) {
        BerEvent ev;
        bool fEvent = false;
        HRESULT hr = reader.Next(pb, cb, &ev, &fEvent);
        if (FAILED(hr)) return hr;
        if (!fEvent) return S_OK;
        hr = OnEvent(ev);
        if (FAILED(hr)) return hr;
    }
    // Kept as it came, to be read again once the content can be decrypted.
    if (cb > cbMaxWaiting - waiting.size()) return CRYPT_E_NOT_DECRYPTED;
    // The limit is compared with the room left, which cannot wrap because waiting never exceeds
    // cbMaxWaiting. With a 64 MiB limit and 60 MiB held, 4 MiB more is taken and one byte beyond
    // that fails.
    waiting.insert(waiting.end(), pb, pb + cb);
    return S_OK;
}

// Advances the message by one event. An element being kept or skipped takes the event first;
// otherwise step decides what is acceptable. Some cases move step before the check result is
// known, which does no harm because any failure returned here ends the message through Fail.
HRESULT CEnvelopeStreamDecoder::State::OnEvent(const BerEvent& ev)
{
    if (mode != Mode::Normal) {
        if (mode == Mode::Keep) {
            // Bounds memory for input of any claimed length: with 4,194,300 bytes held of the
            // 4,194,304 allowed, an event of 4 bytes fits and one of 5 fails.
            if (ev.cbRaw > kMaxHeaderElement - element.size()) return CRYPT_E_ASN1_LARGE;
            element.insert(element.end(), ev.pbRaw, ev.pbRaw + ev.cbRaw);
        }
        if (ev.kind != BerEventKind::End || ev.dwDepth != dwElementDepth) return S_OK;
        const Mode m = mode;
        mode = Mode::Normal;
        // step still names the element just completed, which is how OnElement knows what it is
        // reading.
        return m == Mode::Keep ? OnElement(ev) : S_OK;
    }
    HRESULT hr = S_OK;
    switch (step) {
    case Step::ContentInfo:
        hr = Expect(ev, BER_SEQUENCE);
        step = Step::ContentType;
        return hr;
    case Step::ContentType:
    case Step::Version:
    case Step::InnerContentType:
        // step is left alone here; OnElement advances it once the whole value has been gathered.
        hr = Expect(ev, step == Step::Version ? BER_INTEGER : BER_OID);
        return SUCCEEDED(hr) ? Take(ev, Mode::Keep) : hr;
    case Step::Explicit:
        hr = Expect(ev, BER_CONSTRUCTED | BER_CONTEXT_0);
        step = Step::Enveloped;
        return hr;
    case Step::Enveloped:
    case Step::EncryptedContentInfo:
        hr = Expect(ev, BER_SEQUENCE);
        step = step == Step::Enveloped ? Step::Version : Step::InnerContentType;
        return hr;
    case Step::OriginatorOrRecipients:
        // This element is optional, so a mismatch is no error: the same event falls through and
        // must then be the recipient SET. step moves before the skip because skipped elements do
        // not pass through OnElement.
        if (SUCCEEDED(Expect(ev, BER_CONSTRUCTED | BER_CONTEXT_0))) {
            step = Step::Recipients; // originator certificates and CRLs are not needed
            return Take(ev, Mode::Skip);
        }
        [[fallthrough]];
    case Step::Recipients:
        hr = Expect(ev, BER_SET);
        return SUCCEEDED(hr) ? Take(ev, Mode::Keep) : hr;
    case Step::ContentAlgorithm:
        hr = Expect(ev, BER_SEQUENCE);
        return SUCCEEDED(hr) ? Take(ev, Mode::Keep) : hr;
    // Run gets here only after Decrypt has succeeded, so even a message without content needs
    // Decrypt before it can complete.
    case Step::EncryptedContent:
        if (ev.kind == BerEventKind::End) {
            // No content at all: it was sent apart from the envelope.
            step = Step::UnprotectedOrEnd;
            return S_OK;
        }
        if (ev.kind != BerEventKind::Begin) return CRYPT_E_ASN1_CORRUPT;
        // Either form is allowed: primitive, with the ciphertext directly inside, or constructed,
        // with OCTET STRING pieces inside.
        if (!ev.header.IsEither(BER_CONTEXT_0)) return CRYPT_E_ASN1_BADTAG;
        step = Step::Ciphertext;
        return S_OK;
    case Step::Ciphertext: return OnCiphertext(ev);
    case Step::EndEncryptedContentInfo: step = Step::UnprotectedOrEnd; return ExpectEnd(ev);
    case Step::UnprotectedOrEnd:
        // step does not change, so after the attributes are skipped the same case waits for the
        // End of EnvelopedData.
        if (ev.kind == BerEventKind::Begin && ev.header.Is(BER_CONSTRUCTED | BER_CONTEXT_1))
            return Take(ev, Mode::Skip); // unprotected attributes, not needed
        step = Step::EndExplicit;
        return ExpectEnd(ev);
    case Step::EndExplicit: step = Step::EndContentInfo; return ExpectEnd(ev);
    case Step::EndContentInfo:
        hr = ExpectEnd(ev);
        if (FAILED(hr)) return hr;
        // Set before Finish makes the last output call, so Done alone does not prove delivery;
        // IsComplete also checks hrFailed.
        step = Step::Done;
        return Finish();
    case Step::Done: break;
    }
    return CRYPT_E_ASN1_CORRUPT;
}

// Parses the element gathered in memory and moves step on. The event itself is not needed, since
// element already holds every raw byte from the identifier to the end.
HRESULT CEnvelopeStreamDecoder::State::OnElement(const BerEvent&)
{
    const BYTE* pb = element.data();
    size_t cb = element.size();
    BerTlv tlv;
    HRESULT hr = ReadBerTlv(pb, cb, &tlv);
    if (FAILED(hr)) return hr;
    switch (step) {
    case Step::ContentType: {
        std::string oid;
        hr = OidFromBer(tlv.pbContent, tlv.cbContent, &oid);
        if (FAILED(hr)) return hr;
        if (oid != CMS_OID_ENVELOPED_DATA) return CRYPT_E_INVALID_MSG_TYPE;
        step = Step::Explicit;
        return S_OK;
    }
    case Step::Version: step = Step::OriginatorOrRecipients; return ReadBerDword(tlv, &dwVersion);
    // The SET arrives under the first step when there was no originator element and under the
    // second when one was skipped.
    case Step::OriginatorOrRecipients:
    case Step::Recipients:
        step = Step::EncryptedContentInfo;
        return ReadBerRecipientInfos(tlv, &recipients);
    case Step::InnerContentType:
        step = Step::ContentAlgorithm;
        return OidFromBer(tlv.pbContent, tlv.cbContent, &innerContentType);
    case Step::ContentAlgorithm:
        hr = ReadBerAlgorithm(tlv, &contentAlgorithm);
        if (FAILED(hr)) return hr;
        // Assigning a new vector gives the memory back, where clear() would keep the capacity,
        // which may have grown to megabytes for a large recipient set. tlv must not be used after
        // this.
        element = std::vector<BYTE>();
        step = Step::EncryptedContent;
        // Both step and fHeaderReady must be set before the observer runs, because it may read the
        // header or call Decrypt, which refuses while fHeaderReady is false.
        fHeaderReady = true;
        return pObserver != nullptr ? pObserver->OnHeaderReady(*pDecoder) : S_OK;
    default: return CRYPT_E_ASN1_CORRUPT;
    }
}

// Decrypts the content bytes of one primitive string or of many pieces as a single cipher stream:
// Begin and End events of the pieces carry no ciphertext and are passed over, and the one context
// runs across them all.
HRESULT CEnvelopeStreamDecoder::State::OnCiphertext(const BerEvent& ev)
{
    if (ev.kind == BerEventKind::Begin) {
        // Pieces of the constructed string: OCTET STRINGs, themselves constructed or not.
        return ev.header.IsEither(BER_OCTET_STRING) ? S_OK : CRYPT_E_ASN1_BADTAG;
    }
    if (ev.kind == BerEventKind::End) {
        // The End of an inner piece is at depth 5 or more; only the End at depth 4 closes the
        // ciphertext and finishes the cipher.
        if (ev.dwDepth != kDepthEncryptedContent) return S_OK;
        step = Step::EndEncryptedContentInfo;
        if (EVP_DecryptFinal_ex(ctx.get(), rgbLast, &cbLast) != 1) return NTE_BAD_DATA;
        ctx.reset();
        return S_OK;
    }
    // An event of 2.5 MiB is decrypted as 1 MiB, 1 MiB and 0.5 MiB. This keeps each length within
    // the int that OpenSSL takes and each output within chunk.
    for (size_t done = 0; done < ev.cbRaw;) {
        const size_t cb = std::min(kChunk, ev.cbRaw - done);
        int outl = 0;
        if (EVP_DecryptUpdate(ctx.get(), chunk.data(), &outl, ev.pbRaw + done,
                              static_cast<int>(cb)) != 1)
            return NTE_BAD_DATA;
        const HRESULT hr = Output(chunk.data(), static_cast<size_t>(outl), FALSE);
        if (FAILED(hr)) return hr;
        done += cb;
    }
    return S_OK;
}

// Hands plaintext to the stream function or appends it to content. Empty pieces, which arise when
// the cipher holds back a partial block, are dropped, but an empty final call still goes out
// because the receiver relies on fFinal.
HRESULT CEnvelopeStreamDecoder::State::Output(const BYTE* pb, size_t cb, BOOL fFinal)
{
    if (cb == 0 && !fFinal) return S_OK;
    if (!fStream) {
        content.insert(content.end(), pb, pb + cb);
        return S_OK;
    }
    // Cleared first so that an older error is not taken for the function's own. If it returns
    // FALSE without setting one, the result is E_ABORT.
    SetLastError(ERROR_SUCCESS);
    if (stream.pfnStreamOutput(stream.pvArg, const_cast<BYTE*>(pb), static_cast<DWORD>(cb), fFinal))
        return S_OK;
    const DWORD e = GetLastError();
    return e != ERROR_SUCCESS ? HRESULT_FROM_WIN32(e) : E_ABORT;
}

HRESULT CEnvelopeStreamDecoder::State::Finish()
{
    // The last block waits for the end of the message so that fFinal marks its true end.
    return Output(rgbLast, static_cast<size_t>(cbLast), TRUE);
}

// Judges a message whose final update has been given: complete, cut off after the header, or cut
// off within it.
HRESULT CEnvelopeStreamDecoder::State::CheckFinal() const
{
    if (step == Step::Done) return S_OK;
    return fHeaderReady ? CRYPT_E_STREAM_INSUFFICIENT_DATA : CRYPT_E_STREAM_MSG_NOT_READY;
}

// Every result of Update's and Decrypt's processing passes through here. Only the first failure is
// recorded, and it releases the cipher context and waiting input, as nothing more will be
// decrypted. Success passes through unchanged.
HRESULT CEnvelopeStreamDecoder::State::Fail(HRESULT hr)
{
    if (FAILED(hr) && SUCCEEDED(hrFailed)) {
        hrFailed = hr;
        ctx.reset();
        waiting = std::vector<BYTE>();
    }
    return hr;
}

CEnvelopeStreamDecoder::CEnvelopeStreamDecoder(const CMSG_STREAM_INFO* pStreamInfo,
                                               size_t cbMaxWaiting)
{
    // A constructor cannot return an HRESULT, so running out of memory leaves m_p null. Every
    // method tests for that; Update and Decrypt then report E_OUTOFMEMORY.
    try {
        m_p = std::make_unique<State>();
        m_p->pDecoder = this;
        // A record without an output function counts as no record: the plaintext is kept for
        // GetContent.
        if (pStreamInfo != nullptr && pStreamInfo->pfnStreamOutput != nullptr) {
            m_p->fStream = true;
            m_p->stream = *pStreamInfo;
            m_p->cbMaxWaiting = cbMaxWaiting;
        } else {
            m_p->cbMaxWaiting = SIZE_MAX;
        }
    } catch (const std::bad_alloc&) {
        m_p.reset();
    }
}

CEnvelopeStreamDecoder::~CEnvelopeStreamDecoder() = default;

void CEnvelopeStreamDecoder::SetHeaderObserver(ICmsEnvelopeHeaderObserver* pObserver)
{
    if (m_p) m_p->pObserver = pObserver;
}

HRESULT CEnvelopeStreamDecoder::Update(const BYTE* pbData, DWORD cbData, BOOL fFinal)
{
    if (!m_p) return E_OUTOFMEMORY;
    State& s = *m_p;
    if (FAILED(s.hrFailed)) return s.hrFailed;
    // Refuses a call made from the stream function or the observer, and any call after the final
    // one. Like the argument check below, this returns without Fail, so the message itself is not
    // ended.
    if (s.fRunning || s.fFinalSeen) return CRYPT_E_MSG_ERROR;
    if (cbData > 0 && pbData == nullptr) return E_INVALIDARG;
    HRESULT hr;
    try {
        s.fRunning = true;
        hr = s.Run(pbData, cbData);
        s.fRunning = false;
        if (SUCCEEDED(hr) && fFinal) {
            s.fFinalSeen = true;
            // While blocked, the waiting bytes have not been parsed, so completeness cannot be
            // judged yet; Decrypt makes this check after it has read them.
            if (!s.Blocked()) hr = s.CheckFinal();
        }
    } catch (const std::bad_alloc&) {
        s.fRunning = false;
        hr = E_OUTOFMEMORY;
    }
    return s.Fail(hr);
}

bool CEnvelopeStreamDecoder::IsHeaderReady() const
{
    return m_p && m_p->fHeaderReady;
}

HRESULT CEnvelopeStreamDecoder::GetVersion(DWORD* pdwVersion) const
{
    if (pdwVersion == nullptr) return E_INVALIDARG;
    if (!IsHeaderReady()) return CRYPT_E_STREAM_MSG_NOT_READY;
    *pdwVersion = m_p->dwVersion;
    return S_OK;
}

HRESULT CEnvelopeStreamDecoder::GetRecipientCount(DWORD* pcRecipients) const
{
    if (pcRecipients == nullptr) return E_INVALIDARG;
    if (!IsHeaderReady()) return CRYPT_E_STREAM_MSG_NOT_READY;
    *pcRecipients = static_cast<DWORD>(m_p->recipients.size());
    return S_OK;
}

// The pointer refers into the decoder's own list, which is filled once before the header is ready,
// so it holds for the decoder's lifetime.
HRESULT CEnvelopeStreamDecoder::GetRecipient(DWORD dwIndex,
                                             const CmsRecipientInfo** ppRecipient) const
{
    if (ppRecipient == nullptr) return E_INVALIDARG;
    if (!IsHeaderReady()) return CRYPT_E_STREAM_MSG_NOT_READY;
    if (dwIndex >= m_p->recipients.size()) return CRYPT_E_INVALID_INDEX;
    *ppRecipient = &m_p->recipients[dwIndex];
    return S_OK;
}

HRESULT
CEnvelopeStreamDecoder::GetContentEncryptionAlgorithm(const CmsAlgorithm** ppAlgorithm) const
{
    if (ppAlgorithm == nullptr) return E_INVALIDARG;
    if (!IsHeaderReady()) return CRYPT_E_STREAM_MSG_NOT_READY;
    *ppAlgorithm = &m_p->contentAlgorithm;
    return S_OK;
}

HRESULT CEnvelopeStreamDecoder::GetInnerContentType(const std::string** ppOid) const
{
    if (ppOid == nullptr) return E_INVALIDARG;
    if (!IsHeaderReady()) return CRYPT_E_STREAM_MSG_NOT_READY;
    *ppOid = &m_p->innerContentType;
    return S_OK;
}

// Unwraps the key, starts the cipher, then runs the input that waited. Failures up to the cipher's
// start return directly and leave the message usable, while failures after it go through Fail and
// end it.
HRESULT CEnvelopeStreamDecoder::Decrypt(DWORD dwRecipientIndex, ICmsContentKeyDecryptor& decryptor)
{
    if (!m_p) return E_OUTOFMEMORY;
    State& s = *m_p;
    if (FAILED(s.hrFailed)) return s.hrFailed;
    if (!s.fHeaderReady) return CRYPT_E_STREAM_MSG_NOT_READY;
    if (s.fDecrypted) return CRYPT_E_ALREADY_DECRYPTED;
    if (dwRecipientIndex >= s.recipients.size()) return CRYPT_E_INVALID_INDEX;
    const CmsRecipientInfo& recipient = s.recipients[dwRecipientIndex];
    if (recipient.dwRecipientChoice != CMSG_KEY_TRANS_RECIPIENT) return NTE_BAD_ALGID;
    // A wrong key or an unknown algorithm leaves the message as it was: another recipient entry
    // or key may still be tried.
    if (FindContentCipher(s.contentAlgorithm.oid) == nullptr) return CRYPT_E_UNKNOWN_ALGO;
    HRESULT hr;
    try {
        CSecretBuffer key;
        hr = decryptor.DecryptContentKey(recipient, &key);
        if (SUCCEEDED(hr)) hr = StartContentDecryption(s.contentAlgorithm, key, &s.ctx);
        if (FAILED(hr)) return hr;
        // EVP_DecryptUpdate may write up to one block more than it is given, because it can
        // release bytes held from the call before.
        s.chunk.resize(kChunk + EVP_MAX_BLOCK_LENGTH);
        // Unblocks Run, and must follow the successful start of the cipher since OnCiphertext uses
        // ctx without testing it.
        s.fDecrypted = true;
        // Called from the header observer, the running update goes on with the rest itself.
        if (s.fRunning) return S_OK;
        // Run reads from a local buffer, so Fail or any other change to s.waiting cannot pull the
        // input from under it, and the memory goes when this block ends.
        std::vector<BYTE> waiting = std::move(s.waiting);
        s.waiting = std::vector<BYTE>();
        s.fRunning = true;
        hr = s.Run(waiting.data(), waiting.size());
        s.fRunning = false;
        // The final update came while the content was waiting and left its verdict to this call; a
        // cut-off message is reported here.
        if (SUCCEEDED(hr) && s.fFinalSeen) hr = s.CheckFinal();
    } catch (const std::bad_alloc&) {
        s.fRunning = false;
        hr = E_OUTOFMEMORY;
    }
    return s.Fail(hr);
}

bool CEnvelopeStreamDecoder::IsComplete() const
{
    return m_p && m_p->step == Step::Done && SUCCEEDED(m_p->hrFailed);
}

// A decoder with a stream record keeps no plaintext and gives CRYPT_E_STREAM_MSG_NOT_READY even
// when complete. The returned bytes belong to the decoder and must not be used after it is
// destroyed.
HRESULT CEnvelopeStreamDecoder::GetContent(const BYTE** ppbContent, size_t* pcbContent) const
{
    if (ppbContent == nullptr || pcbContent == nullptr) return E_INVALIDARG;
    if (!m_p || m_p->fStream || !IsComplete()) return CRYPT_E_STREAM_MSG_NOT_READY;
    *ppbContent = m_p->content.data();
    *pcbContent = m_p->content.size();
    return S_OK;
}
