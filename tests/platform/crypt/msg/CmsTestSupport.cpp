/*
 * Drives the streaming envelope encoder and decoder for the tests, with a StreamSink gathering
 * their output and recording how it arrived. MakeEnvelope pushes plaintext through an encoder in
 * equal updates; OpenEnvelope pushes an envelope through a decoder in the listed pieces.
 * Decryption needs a parsed header, so DecryptFor runs from the header observer, after the update
 * that readied the header, or after the final update, as the caller picks.
 */
#include "tests/platform/crypt/msg/CmsTestSupport.h"

#include "platform/core/LastError.h"

BOOL StreamSink::Output(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL fFinal)
{
    auto* p = static_cast<StreamSink*>(const_cast<void*>(pvArg));
    // Tested before this call is counted, so the first final call does not flag itself, while a
    // later call does, even an empty one.
    if (p->cFinalCalls > 0) p->fDataAfterFinal = true;
    ++p->cCalls;
    p->cbLargestCall = std::max<size_t>(p->cbLargestCall, cbData);
    if (fFinal) {
        ++p->cFinalCalls;
        // Read before the append below, so bytes arriving with the final call are left out: 10
        // bytes earlier and 3 with the final call give 10.
        p->cbBeforeFinal = p->data.size();
    }
    if (cbData > 0) p->data.insert(p->data.end(), pbData, pbData + cbData);
    if (!p->fResult) SetLastError(p->dwErrorOnFalse);
    return p->fResult;
}

HRESULT MakeEnvelope(const Bytes& plain, const std::string& oid,
                     std::vector<CmsKeyTransRecipient> recipients, Bytes* pEnvelope,
                     DWORD cbContent, size_t cbUpdate, StreamSink* pSink)
{
    CmsEnvelopeEncodeInfo info;
    info.contentEncryptionOid = oid;
    info.recipients = std::move(recipients);
    StreamSink local;
    StreamSink& sink = pSink != nullptr ? *pSink : local;
    const CMSG_STREAM_INFO stream = sink.Info(cbContent);
    std::unique_ptr<CEnvelopeStreamEncoder> encoder;
    HRESULT hr = CEnvelopeStreamEncoder::Create(info, &stream, &encoder);
    if (FAILED(hr)) return hr;
    size_t done = 0;
    // The body runs at least once, so an empty plaintext still gets its final update. 2500 bytes
    // with cbUpdate 1000 go as 1000, 1000 and 500, the last marked final.
    do {
        const size_t cb = std::min(cbUpdate, plain.size() - done);
        hr =
            encoder->Update(plain.data() + done, static_cast<DWORD>(cb), done + cb == plain.size());
        done += cb;
    } while (SUCCEEDED(hr) && done < plain.size());
    *pEnvelope = sink.data;
    return hr;
}

namespace {

HRESULT DecryptFor(CEnvelopeStreamDecoder& decoder, const TestIdentity& who)
{
    DWORD c = 0;
    HRESULT hr = decoder.GetRecipientCount(&c);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < c; ++i) {
        const CmsRecipientInfo* pInfo = nullptr;
        hr = decoder.GetRecipient(i, &pInfo);
        if (FAILED(hr)) return hr;
        // The first entry that matches decides: its Decrypt result is returned as it is, and later
        // entries are not tried.
        if (!CmsRecipientMatchesCertificate(*pInfo, who.cert.get())) continue;
        CEvpContentKeyDecryptor decryptor(who.key.get());
        return decoder.Decrypt(i, decryptor);
    }
    return CRYPT_E_RECIPIENT_NOT_FOUND;
}

class DecryptOnHeader : public ICmsEnvelopeHeaderObserver {
public:
    explicit DecryptOnHeader(const TestIdentity& who) : m_who(who) {}
    HRESULT OnHeaderReady(CEnvelopeStreamDecoder& decoder) override
    {
        return DecryptFor(decoder, m_who);
    }

private:
    const TestIdentity& m_who;
};

} // namespace

OpenResult OpenEnvelope(const Bytes& envelope, const TestIdentity& who,
                        const std::vector<size_t>& pieces, DecryptAt when, size_t cbMaxWaiting)
{
    OpenResult r;
    const CMSG_STREAM_INFO stream = r.sink.Info();
    CEnvelopeStreamDecoder decoder(&stream, cbMaxWaiting);
    DecryptOnHeader observer(who);
    if (when == DecryptAt::HeaderObserver) decoder.SetHeaderObserver(&observer);
    bool fDecrypted = false;
    size_t done = 0;
    // One turn more than there are pieces: the extra one carries the rest, possibly nothing, and
    // is the one marked final.
    for (size_t i = 0; i <= pieces.size(); ++i) {
        const size_t cb = i < pieces.size() ? std::min(pieces[i], envelope.size() - done)
                                            : envelope.size() - done;
        const bool fFinal = i == pieces.size();
        r.hr = decoder.Update(envelope.data() + done, static_cast<DWORD>(cb), fFinal);
        done += cb;
        if (FAILED(r.hr)) return r;
        if (when == DecryptAt::AfterUpdate && !fDecrypted && decoder.IsHeaderReady()) {
            fDecrypted = true;
            r.hr = DecryptFor(decoder, who);
            if (FAILED(r.hr)) return r;
        }
    }
    if (when == DecryptAt::AfterFinal) r.hr = DecryptFor(decoder, who);
    // A success that leaves the message incomplete is turned into an error, so S_OK here also
    // means the decoder finished.
    if (SUCCEEDED(r.hr) && !decoder.IsComplete()) r.hr = E_UNEXPECTED;
    r.plain = r.sink.data;
    return r;
}

std::vector<size_t> RandomPieces(size_t n, size_t cbAverage, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> len(0, 2 * cbAverage);
    std::vector<size_t> pieces;
    // Lengths run from 0 to twice the average, so cbAverage must be at least 1 for the sum to
    // reach n. With n of 0 the list stays empty.
    for (size_t done = 0; done < n;) {
        const size_t cb = std::min(len(rng), n - done);
        pieces.push_back(cb);
        done += cb;
    }
    return pieces;
}
