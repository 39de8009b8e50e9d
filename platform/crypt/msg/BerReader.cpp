/*
 * Parses BER in two ways on top of one header parser. CBerStreamReader takes input in pieces and
 * reports events, keeping the open elements in m_rgFrames and the stream position in m_ullPos; a
 * definite element ends by position, an indefinite one by two zero octets. ReadBerTlv needs the
 * whole element in memory and finds its extent, recursing through indefinite lengths. S_FALSE from
 * ParseBerHeader is a success code that both handle separately: the first waits for more input,
 * the second reports CRYPT_E_ASN1_EOD.
 */
#include "platform/crypt/msg/BerReader.h"

#include "platform/core/WinError.h"

#include <algorithm>
#include <climits>
#include <cstring>

HRESULT ParseBerHeader(const BYTE* pb, size_t cb, BerHeader* pHeader)
{
    if (cb < 1) return S_FALSE;
    BerHeader h;
    h.bIdentifier = pb[0];
    h.fConstructed = (pb[0] & BER_CONSTRUCTED) != 0;
    size_t i = 1;
    if ((pb[0] & 0x1F) == 0x1F) {
        for (;;) {
            if (i >= cb) return S_FALSE;
            // Tag number octets may sit at indexes 1 to 4 only. That caps the number at 28 bits
            // and the header at BER_MAX_HEADER: 1 + 4 + 1 + 8 = 14.
            if (i > 4) return CRYPT_E_ASN1_LARGE;
            const BYTE c = pb[i++];
            // A leading 0x80 pads the tag number, which BER forbids.
            if (h.dwTagNumber == 0 && c == 0x80) return CRYPT_E_ASN1_BADTAG;
            h.dwTagNumber = (h.dwTagNumber << 7) | (c & 0x7F);
            if ((c & 0x80) == 0) break;
        }
        if (h.dwTagNumber < 0x1F) return CRYPT_E_ASN1_BADTAG;
    } else {
        h.dwTagNumber = pb[0] & 0x1F;
    }
    if (i >= cb) return S_FALSE;
    const BYTE l = pb[i++];
    if (pb[0] == 0 && l != 0) return CRYPT_E_ASN1_CORRUPT; // tag 0 is only the two zero octets
    if (l < 0x80) {
        h.cbContent = l;
    } else if (l == 0x80) {
        if (!h.fConstructed) return CRYPT_E_ASN1_CORRUPT;
        h.fIndefinite = true;
    } else if (l == 0xFF) {
        return CRYPT_E_ASN1_CORRUPT;
    } else {
        // The low seven bits count the length octets that follow: 82 01 00 gives n = 2 and a
        // content length of 256.
        const size_t n = l & 0x7F;
        if (n > 8) return CRYPT_E_ASN1_LARGE;
        if (cb - i < n) return S_FALSE;
        ULONGLONG v = 0;
        for (size_t k = 0; k < n; ++k)
            v = (v << 8) | pb[i++];
        // Far beyond any message; keeps every position sum below the 64-bit range.
        if (v > (1ULL << 62)) return CRYPT_E_ASN1_LARGE;
        h.cbContent = v;
    }
    h.cbHeader = static_cast<DWORD>(i);
    *pHeader = h;
    return S_OK;
}

HRESULT CBerStreamReader::Next(const BYTE*& pb, size_t& cb, BerEvent* pEvent, bool* pfEvent)
{
    *pfEvent = false;
    if (m_fComplete) return cb == 0 ? S_OK : CRYPT_E_ASN1_CORRUPT;
    if (m_cFrames > 0) {
        const Frame& top = m_rgFrames[m_cFrames - 1];
        // Tested before any input is needed, so an empty element such as 05 00 ends on the call
        // after its Begin event, even with cb at 0. Callers have to keep calling until no event
        // comes back.
        if (!top.header.fIndefinite && m_ullPos == top.ullEnd) {
            --m_cFrames;
            *pEvent = BerEvent{BerEventKind::End, top.header, m_cFrames, nullptr, 0};
            m_fComplete = m_cFrames == 0;
            *pfEvent = true;
            return S_OK;
        }
        if (!top.header.fConstructed) {
            if (cb == 0) return S_OK;
            const size_t take = static_cast<size_t>(std::min<ULONGLONG>(cb, top.ullEnd - m_ullPos));
            *pEvent = BerEvent{BerEventKind::Data, top.header, m_cFrames - 1, pb, take};
            pb += take;
            cb -= take;
            m_ullPos += take;
            *pfEvent = true;
            return S_OK;
        }
    }
    return ReadHeader(pb, cb, pEvent, pfEvent);
}

HRESULT CBerStreamReader::ReadHeader(const BYTE*& pb, size_t& cb, BerEvent* pEvent, bool* pfEvent)
{
    if (cb == 0) return S_OK;
    // The copy may reach into the content; only what the parser used is consumed below. There is
    // always room left, since 14 octets are enough for ParseBerHeader to decide.
    const size_t cbCopy = std::min<size_t>(cb, BER_MAX_HEADER - m_cbHeader);
    std::memcpy(m_rgbHeader + m_cbHeader, pb, cbCopy);
    BerHeader h;
    const HRESULT hr = ParseBerHeader(m_rgbHeader, m_cbHeader + cbCopy, &h);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) {
        m_cbHeader += static_cast<DWORD>(cbCopy);
        m_ullPos += cbCopy;
        pb += cbCopy;
        cb -= cbCopy;
        return S_OK;
    }
    // Octets kept from earlier pieces were already counted. If 30 82 came first and 01 00 follows,
    // the header has 4 octets and 2 are consumed now.
    const size_t consumed = h.cbHeader - m_cbHeader;
    pb += consumed;
    cb -= consumed;
    m_ullPos += consumed;
    m_cbHeader = 0;

    const ULONGLONG ullLimit = m_cFrames > 0 ? m_rgFrames[m_cFrames - 1].ullLimit : ULLONG_MAX;
    if (m_ullPos > ullLimit) return CRYPT_E_ASN1_CORRUPT;
    if (h.IsEndOfContents()) {
        if (m_cFrames == 0 || !m_rgFrames[m_cFrames - 1].header.fIndefinite)
            return CRYPT_E_ASN1_CORRUPT;
        --m_cFrames;
        *pEvent = BerEvent{BerEventKind::End, m_rgFrames[m_cFrames].header, m_cFrames, m_rgbHeader,
                           h.cbHeader};
        m_fComplete = m_cFrames == 0;
        *pfEvent = true;
        return S_OK;
    }
    if (m_cFrames == BER_MAX_DEPTH) return CRYPT_E_ASN1_LARGE;
    Frame& f = m_rgFrames[m_cFrames];
    f.header = h;
    if (h.fIndefinite) {
        f.ullEnd = 0;
        // An indefinite element has no known end, but its children must still stay inside the
        // nearest definite element around them.
        f.ullLimit = ullLimit;
    } else {
        if (h.cbContent > ullLimit - m_ullPos) return CRYPT_E_ASN1_CORRUPT;
        f.ullEnd = m_ullPos + h.cbContent;
        f.ullLimit = f.ullEnd;
    }
    *pEvent = BerEvent{BerEventKind::Begin, h, m_cFrames, m_rgbHeader, h.cbHeader};
    ++m_cFrames;
    *pfEvent = true;
    return S_OK;
}

namespace {

HRESULT ReadTlvAt(const BYTE*& pb, size_t& cb, BerTlv* pTlv, DWORD dwDepth)
{
    if (dwDepth >= BER_MAX_DEPTH) return CRYPT_E_ASN1_LARGE;
    BerHeader h;
    HRESULT hr = ParseBerHeader(pb, cb, &h);
    if (hr == S_FALSE) return CRYPT_E_ASN1_EOD;
    if (FAILED(hr)) return hr;
    if (h.IsEndOfContents()) return CRYPT_E_ASN1_CORRUPT;
    const BYTE* pbContent = pb + h.cbHeader;
    size_t cbRest = cb - h.cbHeader;
    size_t cbContent = 0;
    size_t cbTotal = 0;
    if (!h.fIndefinite) {
        if (h.cbContent > cbRest) return CRYPT_E_ASN1_EOD;
        cbContent = static_cast<size_t>(h.cbContent);
        cbTotal = h.cbHeader + cbContent;
    } else {
        const BYTE* q = pbContent;
        for (;;) {
            // This only peeks: q stays put so that the recursive call reads the whole child, and
            // on break it marks the end of the content. For 30 80 05 00 00 00, cbContent is 2 and
            // cbTotal is 2 + 2 + 2 = 6.
            BerHeader child;
            hr = ParseBerHeader(q, cbRest, &child);
            if (hr == S_FALSE) return CRYPT_E_ASN1_EOD;
            if (FAILED(hr)) return hr;
            if (child.IsEndOfContents()) break;
            BerTlv inner;
            hr = ReadTlvAt(q, cbRest, &inner, dwDepth + 1);
            if (FAILED(hr)) return hr;
        }
        cbContent = static_cast<size_t>(q - pbContent);
        cbTotal = h.cbHeader + cbContent + 2;
    }
    pTlv->header = h;
    pTlv->pbContent = pbContent;
    pTlv->cbContent = cbContent;
    pTlv->pbEncoded = pb;
    pTlv->cbEncoded = cbTotal;
    pb += cbTotal;
    cb -= cbTotal;
    return S_OK;
}

} // namespace

HRESULT ReadBerTlv(const BYTE*& pb, size_t& cb, BerTlv* pTlv)
{
    return ReadTlvAt(pb, cb, pTlv, 0);
}

HRESULT ReadBerTlv(const BYTE*& pb, size_t& cb, BYTE b, BerTlv* pTlv)
{
    // Working on copies leaves pb and cb in place when the identifier differs, so the caller can
    // try another one; *pTlv is overwritten even then.
    const BYTE* q = pb;
    size_t r = cb;
    const HRESULT hr = ReadTlvAt(q, r, pTlv, 0);
    if (FAILED(hr)) return hr;
    if (!pTlv->header.Is(b)) return CRYPT_E_ASN1_BADTAG;
    pb = q;
    cb = r;
    return S_OK;
}
