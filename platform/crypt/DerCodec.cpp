/*
 * Writes DER headers and converts object identifiers between dotted text and content octets, then
 * uses both to build and recognise the name that represents a signer known only by key identifier.
 * Sizes are computed before headers are written, because an outer header must state the length of
 * everything inside it. Conversions and the name match assign their output only on success, so a
 * failure leaves the caller's value as it was.
 */
#include "platform/crypt/DerCodec.h"

#include "platform/core/WinError.h"
#include "platform/crypt/CryptInternal.h"
#include "platform/crypt/encode/CryptEncode.h"

#include <climits>

// Contents below 0x80 need a single length octet; larger ones add an octet for each significant
// byte of the length. So 127 gives 2, 128 gives 3 and 256 gives 4.
DWORD DerHeaderLength(ULONGLONG cbContent)
{
    DWORD n = 0;
    if (cbContent >= 0x80)
        for (ULONGLONG v = cbContent; v != 0; v >>= 8)
            ++n;
    return 2 + n;
}

DWORD DerWriteHeader(BYTE* pb, BYTE bIdentifier, ULONGLONG cbContent)
{
    const DWORD cb = DerHeaderLength(cbContent);
    pb[0] = bIdentifier;
    if (cb == 2) {
        pb[1] = static_cast<BYTE>(cbContent);
    } else {
        pb[1] = static_cast<BYTE>(0x80 | (cb - 2));
        // Fills from the last octet backwards, which puts the most significant byte first: 300 is
        // written as 82 01 2C after the identifier.
        for (DWORD i = cb - 1; i >= 2; --i, cbContent >>= 8)
            pb[i] = static_cast<BYTE>(cbContent);
    }
    return cb;
}

void DerAppendHeader(std::vector<BYTE>& v, BYTE bIdentifier, ULONGLONG cbContent)
{
    BYTE rgb[2 + sizeof(ULONGLONG)];
    const DWORD cb = DerWriteHeader(rgb, bIdentifier, cbContent);
    v.insert(v.end(), rgb, rgb + cb);
}

namespace {

// Collects groups of seven bits lowest first and emits them highest first, with the top bit set on
// all but the last. 113549 becomes 86 F7 0D. Ten groups hold 64 bits, and the do loop gives arc 0
// its one octet.
void AppendBase128(std::vector<BYTE>& v, ULONGLONG arc)
{
    BYTE rgb[10];
    size_t n = 0;
    do {
        rgb[n++] = static_cast<BYTE>(arc & 0x7F);
        arc >>= 7;
    } while (arc != 0);
    while (n > 1)
        v.push_back(static_cast<BYTE>(rgb[--n] | 0x80));
    v.push_back(rgb[0]);
}

// Advances p past one decimal number and leaves the character that ended it for the caller to
// judge. Leading zeros are refused, so a number has one spelling.
bool ParseArc(const char*& p, ULONGLONG* pArc)
{
    if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9')) return false;
    ULONGLONG v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Tested before multiplying, with room for a digit of 9, so the next step cannot wrap.
        if (v > (ULLONG_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<ULONGLONG>(*p - '0');
    }
    *pArc = v;
    return true;
}

} // namespace

HRESULT OidToDer(const std::string& oid, std::vector<BYTE>* pContent)
{
    const char* p = oid.c_str();
    ULONGLONG first = 0;
    ULONGLONG second = 0;
    // The first two arcs share one encoded number, first * 40 + second, so second must stay below
    // 40 under roots 0 and 1. 1.2 becomes 42. The last bound keeps the sum from wrapping under
    // root 2.
    if (!ParseArc(p, &first) || first > 2 || *p++ != '.' || !ParseArc(p, &second) ||
        (first < 2 && second >= 40) || second > ULLONG_MAX - 80)
        return CRYPT_E_OID_FORMAT;
    std::vector<BYTE> v;
    AppendBase128(v, first * 40 + second);
    while (*p == '.') {
        ++p;
        ULONGLONG arc = 0;
        if (!ParseArc(p, &arc)) return CRYPT_E_OID_FORMAT;
        AppendBase128(v, arc);
    }
    if (*p != '\0') return CRYPT_E_OID_FORMAT;
    *pContent = std::move(v);
    return S_OK;
}

HRESULT OidFromBer(const BYTE* pb, size_t cb, std::string* pOid)
{
    // A set top bit in the final octet would mean an unfinished arc. Ruling that out here is what
    // lets the inner loop read on without a bounds test.
    if (cb == 0 || (pb[cb - 1] & 0x80) != 0) return CRYPT_E_ASN1_CORRUPT;
    std::string s;
    bool fFirst = true;
    for (size_t i = 0; i < cb;) {
        if (pb[i] == 0x80) return CRYPT_E_ASN1_CORRUPT; // padded arc
        ULONGLONG arc = 0;
        for (;;) {
            if (arc > (ULLONG_MAX >> 7)) return CRYPT_E_ASN1_LARGE;
            const BYTE c = pb[i++];
            arc = (arc << 7) | (c & 0x7F);
            if ((c & 0x80) == 0) break;
        }
        if (fFirst) {
            // Undoes the merge of the first two arcs; root 2 takes everything from 80 up. 42 gives
            // 1.2, and 1079 gives 2.999.
            const ULONGLONG top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            s = std::to_string(top);
            s += '.';
            s += std::to_string(arc - top * 40);
            fFirst = false;
        } else {
            s += '.';
            s += std::to_string(arc);
        }
    }
    *pOid = std::move(s);
    return S_OK;
}

std::vector<BYTE> KeyIdSignerName(const BYTE* pbKeyId, size_t cbKeyId)
{
    std::vector<BYTE> oid;
    OidToDer(szOID_KEYID_RDN, &oid);
    std::vector<BYTE> atv;
    DerAppendHeader(atv, 0x06, oid.size());
    atv.insert(atv.end(), oid.begin(), oid.end());
    DerAppendHeader(atv, 0x04, cbKeyId);
    atv.insert(atv.end(), pbKeyId, pbKeyId + cbKeyId);
    std::vector<BYTE> name;
    // Each length includes the headers nested inside it. For an atv of 30 bytes the inner SEQUENCE
    // states 30, the SET 32 and the outer SEQUENCE 34.
    DerAppendHeader(name, 0x30,
                    DerHeaderLength(DerHeaderLength(atv.size()) + atv.size()) +
                        DerHeaderLength(atv.size()) + atv.size());
    DerAppendHeader(name, 0x31, DerHeaderLength(atv.size()) + atv.size());
    DerAppendHeader(name, 0x30, atv.size());
    name.insert(name.end(), atv.begin(), atv.end());
    return name;
}

// Accepts just the shape KeyIdSignerName builds. The AtEnd tests refuse a second RDN, a second
// attribute or trailing bytes, so an ordinary name that merely contains this attribute does not
// match.
bool KeyIdOfSignerName(const BYTE* pbName, size_t cbName, std::vector<BYTE>* pKeyId)
{
    using crypt_detail::DerElement;
    using crypt_detail::DerReader;
    DerReader outer(pbName, cbName);
    DerElement name, rdn, atv, oid, value;
    if (!outer.Expect(0x30, name) || !outer.AtEnd()) return false;
    DerReader names(name);
    if (!names.Expect(0x31, rdn) || !names.AtEnd()) return false;
    DerReader rdns(rdn);
    if (!rdns.Expect(0x30, atv) || !rdns.AtEnd()) return false;
    DerReader pair(atv);
    std::string text;
    if (!pair.Expect(0x06, oid) || !pair.Expect(0x04, value) || !pair.AtEnd() ||
        FAILED(OidFromBer(oid.content, oid.length, &text)) || text != szOID_KEYID_RDN)
        return false;
    pKeyId->assign(value.content, value.content + value.length);
    return true;
}
