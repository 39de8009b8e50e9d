/*
 * Writes DER elements and turns the BER parts of an envelope header into plain structs. Each
 * reader walks an element's content with a pointer and a remaining count that ReadBerTlv moves
 * forward, so fields must be read in their encoded order. ReadBerRecipientInfos is the widest
 * entry point: it loops over the SET and passes key transport entries to ReadKeyTransRecipient,
 * which uses the integer, algorithm and octet readers below it. The results own copies of the
 * bytes, so they outlive the input buffer.
 */
#include "platform/crypt/msg/CmsEncoding.h"

#include "platform/core/WinError.h"

// pb must not point into v, because the append may move v's storage.
void DerAppendTlv(std::vector<BYTE>& v, BYTE bIdentifier, const BYTE* pb, size_t cb)
{
    DerAppendHeader(v, bIdentifier, cb);
    v.insert(v.end(), pb, pb + cb);
}

void DerAppendTlv(std::vector<BYTE>& v, BYTE bIdentifier, const std::vector<BYTE>& content)
{
    DerAppendTlv(v, bIdentifier, content.data(), content.size());
}

namespace {

// Joins the pieces in order, descending into constructed ones: 24 06 04 01 AA 04 01 BB yields AA
// BB. The outer tag is left to the caller to check, which lets the [0] key identifier use the same
// code. Bytes appended before a failure stay in pOctets.
HRESULT AppendOctets(const BerTlv& tlv, std::vector<BYTE>* pOctets, DWORD dwDepth)
{
    if (!tlv.header.fConstructed) {
        pOctets->insert(pOctets->end(), tlv.pbContent, tlv.pbContent + tlv.cbContent);
        return S_OK;
    }
    // Bounds the recursion, since the nesting depth is chosen by the message. A primitive element
    // at the limit is still read.
    if (dwDepth >= BER_MAX_DEPTH) return CRYPT_E_ASN1_LARGE;
    const BYTE* pb = tlv.pbContent;
    size_t cb = tlv.cbContent;
    while (cb > 0) {
        BerTlv piece;
        HRESULT hr = ReadBerTlv(pb, cb, &piece);
        if (FAILED(hr)) return hr;
        if (!piece.header.IsEither(BER_OCTET_STRING)) return CRYPT_E_ASN1_BADTAG;
        hr = AppendOctets(piece, pOctets, dwDepth + 1);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Reads version, recipient identifier, algorithm and encrypted key, in that order, and rejects
// bytes left over after them. dwRecipientChoice is not set here, so it keeps the value
// CmsRecipientInfo starts with.
HRESULT ReadKeyTransRecipient(const BerTlv& tlv, CmsRecipientInfo* pInfo)
{
    const BYTE* pb = tlv.pbContent;
    size_t cb = tlv.cbContent;
    BerTlv version, rid, algorithm, key;
    HRESULT hr = ReadBerTlv(pb, cb, BER_INTEGER, &version);
    if (SUCCEEDED(hr)) hr = ReadBerDword(version, &pInfo->dwVersion);
    if (SUCCEEDED(hr)) hr = ReadBerTlv(pb, cb, &rid);
    if (FAILED(hr)) return hr;
    if (rid.header.Is(BER_SEQUENCE)) {
        pInfo->rid.dwIdChoice = CMS_RECIPIENT_ID_ISSUER_SERIAL;
        const BYTE* q = rid.pbContent;
        size_t r = rid.cbContent;
        BerTlv issuer, serial;
        hr = ReadBerTlv(q, r, BER_SEQUENCE, &issuer);
        if (SUCCEEDED(hr)) hr = ReadBerTlv(q, r, BER_INTEGER, &serial);
        if (FAILED(hr)) return hr;
        if (r != 0 || serial.cbContent == 0) return CRYPT_E_ASN1_CORRUPT;
        // The issuer keeps its tag and length while the serial keeps only its content bytes,
        // big-endian with any leading 00. IssuerOf and SerialOf produce the same forms, so the two
        // can be compared byte by byte.
        pInfo->rid.issuer.assign(issuer.pbEncoded, issuer.pbEncoded + issuer.cbEncoded);
        pInfo->rid.serialNumber.assign(serial.pbContent, serial.pbContent + serial.cbContent);
    } else if (rid.header.IsEither(BER_CONTEXT_0)) {
        pInfo->rid.dwIdChoice = CMS_RECIPIENT_ID_KEY_IDENTIFIER;
        hr = AppendOctets(rid, &pInfo->rid.keyIdentifier, 0);
        if (FAILED(hr)) return hr;
    } else {
        return CRYPT_E_ASN1_BADTAG;
    }
    hr = ReadBerTlv(pb, cb, BER_SEQUENCE, &algorithm);
    if (SUCCEEDED(hr)) hr = ReadBerAlgorithm(algorithm, &pInfo->keyEncryptionAlgorithm);
    if (SUCCEEDED(hr)) hr = ReadBerTlv(pb, cb, &key);
    if (FAILED(hr)) return hr;
    if (!key.header.IsEither(BER_OCTET_STRING)) return CRYPT_E_ASN1_BADTAG;
    hr = AppendOctets(key, &pInfo->encryptedKey, 0);
    if (FAILED(hr)) return hr;
    return cb == 0 ? S_OK : CRYPT_E_ASN1_CORRUPT;
}

} // namespace

HRESULT ReadBerOctets(const BerTlv& tlv, std::vector<BYTE>* pOctets)
{
    pOctets->clear();
    return AppendOctets(tlv, pOctets, 0);
}

HRESULT ReadBerDword(const BerTlv& tlv, DWORD* pdw)
{
    if (tlv.header.fConstructed || tlv.cbContent == 0) return CRYPT_E_ASN1_CORRUPT;
    if ((tlv.pbContent[0] & 0x80) != 0) return CRYPT_E_ASN1_LARGE; // negative
    size_t i = 0;
    // Skips leading zeros but keeps the last byte, so a lone 00 still reads as 0. 00 FF FF FF FF
    // leaves four bytes and gives 0xFFFFFFFF, while 01 00 00 00 00 leaves five and is too large.
    while (i + 1 < tlv.cbContent && tlv.pbContent[i] == 0)
        ++i;
    if (tlv.cbContent - i > 4) return CRYPT_E_ASN1_LARGE;
    DWORD v = 0;
    for (; i < tlv.cbContent; ++i)
        v = (v << 8) | tlv.pbContent[i];
    *pdw = v;
    return S_OK;
}

HRESULT ReadBerAlgorithm(const BerTlv& tlv, CmsAlgorithm* pAlgorithm)
{
    if (!tlv.header.Is(BER_SEQUENCE)) return CRYPT_E_ASN1_BADTAG;
    const BYTE* pb = tlv.pbContent;
    size_t cb = tlv.cbContent;
    BerTlv oid;
    HRESULT hr = ReadBerTlv(pb, cb, BER_OID, &oid);
    if (SUCCEEDED(hr)) hr = OidFromBer(oid.pbContent, oid.cbContent, &pAlgorithm->oid);
    if (FAILED(hr)) return hr;
    pAlgorithm->parameters.clear();
    if (cb > 0) {
        BerTlv parameters;
        hr = ReadBerTlv(pb, cb, &parameters);
        if (FAILED(hr)) return hr;
        if (cb != 0) return CRYPT_E_ASN1_CORRUPT;
        // Stores the whole element, tag included, so that a later reader can tell NULL from an
        // OCTET STRING. An empty vector means the parameters were absent.
        pAlgorithm->parameters.assign(parameters.pbEncoded,
                                      parameters.pbEncoded + parameters.cbEncoded);
    }
    return S_OK;
}

// Every accepted entry is listed, even a kind that cannot be opened, so an index into the result
// is the position in the SET. The list is built aside and moved out at the end, which leaves
// pRecipients unchanged on failure. An empty SET gives an empty list and S_OK.
HRESULT ReadBerRecipientInfos(const BerTlv& tlv, std::vector<CmsRecipientInfo>* pRecipients)
{
    if (!tlv.header.Is(BER_SET)) return CRYPT_E_ASN1_BADTAG;
    std::vector<CmsRecipientInfo> recipients;
    const BYTE* pb = tlv.pbContent;
    size_t cb = tlv.cbContent;
    while (cb > 0) {
        BerTlv entry;
        HRESULT hr = ReadBerTlv(pb, cb, &entry);
        if (FAILED(hr)) return hr;
        CmsRecipientInfo info;
        if (entry.header.Is(BER_SEQUENCE)) {
            hr = ReadKeyTransRecipient(entry, &info);
            if (FAILED(hr)) return hr;
        } else if (entry.header.Is(0xA1)) {
            info.dwRecipientChoice = CMSG_KEY_AGREE_RECIPIENT;
        } else if (entry.header.Is(0xA2)) {
            info.dwRecipientChoice = CMSG_MAIL_LIST_RECIPIENT;
        } else if (entry.header.Is(0xA3) || entry.header.Is(0xA4)) {
            info.dwRecipientChoice = 0; // password and other kinds: listed, never opened
        } else {
            return CRYPT_E_ASN1_BADTAG;
        }
        recipients.push_back(std::move(info));
    }
    *pRecipients = std::move(recipients);
    return S_OK;
}
